#pragma once
// tarnwick::state::SerialLocks: one asynchronous mutex per device serial, so that the operations
// of one device run one at a time while those of other devices go on beside them.
//
//   SerialLocks::Guard held = co_await locks.lock(serial);   // the serial's turn until `held` goes
//
// - Ordering: first come, first served per serial (rt::Mutex); serials never wait on each other.
// - A serial's mutex exists only while a guard holds it or a lock() waits for it, so the locks of
//   every device ever seen cost nothing once their operations are done.
// - Cancellation: a lock() cancelled while it waits leaves the queue and takes nothing.
// - Misuse: never hold a guard across a wait for something that needs the same serial's lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "rt/awaitable.h"
#include "rt/mutex.h"

namespace tarnwick::state {

class SerialLocks {
  struct Entry {
    rt::Mutex mutex;
    std::size_t users = 0;  // guards holding it and lock() calls waiting for it
  };

  // A count in an entry's users, given back when this goes.
  class Use {
   public:
    Use(SerialLocks& locks, std::uint64_t serial, Entry& entry) noexcept
        : locks_(&locks), serial_(serial), entry_(&entry) {}
    Use(Use&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)),
          serial_(other.serial_),
          entry_(other.entry_) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (locks_ != nullptr) locks_->leave(serial_, *entry_);
    }
    Entry& entry() const noexcept { return *entry_; }

   private:
    SerialLocks* locks_;
    std::uint64_t serial_;
    Entry* entry_;
  };

 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;

   private:
    friend class SerialLocks;
    Guard(Use use, rt::Mutex::Guard held) noexcept : use_(std::move(use)), held_(std::move(held)) {}
    Use use_;  // declared first, so given back after the mutex is released
    rt::Mutex::Guard held_;
  };

  SerialLocks() = default;
  SerialLocks(const SerialLocks&) = delete;
  SerialLocks& operator=(const SerialLocks&) = delete;

  rt::awaitable<Guard> lock(std::uint64_t serial);

 private:
  void leave(std::uint64_t serial, Entry& entry) noexcept;

  std::mutex mutex_;
  // A node map: an entry stays where it is while others come and go.
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace tarnwick::state
