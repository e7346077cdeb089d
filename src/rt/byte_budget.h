#pragma once
// rt::ByteBudget: bytes that tasks hold for a while, out of a fixed whole. A task that must not
// start before its bytes are there waits for them; one that already has its bytes in hand takes
// them at once, so that what waits never holds up what is done. Waiters are served first come,
// first served.
//
//   rt::ByteBudget replies(128 << 20);
//   rt::ByteBudget::Hold h = co_await replies.reserve(16 << 20);   // waits until 16 MiB are free
//   h.resize(reply.size());                                        // keeps only what it needs
//   h.give_back(written);                                          // as the bytes go out
//   rt::ByteBudget::Hold small = replies.take(body.size());        // never waits
//
// - Ordering: a reservation is granted once every earlier waiter has been, and when its bytes fit
//   in what is free; one larger than the whole is granted when nothing at all is held. Taking
//   (take, or a resize upwards) never waits and may bring what is held past the whole;
//   reservations then wait until enough has been given back.
// - Cancellation: a reserve() cancelled while it waits leaves the queue (the waiters behind it are
//   then served if their bytes fit); one granted its bytes just as it was cancelled gives them back
//   at once, so a cancelled waiter never keeps anything.
// - Misuse: the budget must outlive its holds. Giving back more than a hold holds gives back what
//   it holds.
// - Thread-safe. A Hold gives back what it holds when destroyed or moved over.

#include <cstddef>
#include <mutex>
#include <utility>

#include "rt/awaitable.h"
#include "rt/detail/wait_list.h"

namespace rt {

class ByteBudget {
 public:
  class Hold {
   public:
    Hold() noexcept = default;
    Hold(Hold&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { give_back(bytes_); }

    std::size_t bytes() const noexcept { return bytes_; }
    // Gives back `n` of its bytes (all of them if it holds fewer).
    void give_back(std::size_t n) noexcept;
    // Holds `n` bytes from now on: gives back the excess, or takes the shortfall without waiting
    // (an empty hold, default-made or moved from, stays empty).
    void resize(std::size_t n) noexcept;

   private:
    friend class ByteBudget;
    Hold(ByteBudget* budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}

    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t whole) noexcept : whole_(whole) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until `n` bytes are granted (see Ordering).
  awaitable<Hold> reserve(std::size_t n);
  // `n` bytes at once, whatever is free.
  Hold take(std::size_t n) noexcept;

  std::size_t whole() const noexcept { return whole_; }
  // Bytes held right now.
  std::size_t held() const;

 private:
  bool fits_locked(std::size_t n) const noexcept;
  bool grant_locked(std::size_t n) noexcept;
  bool try_grant(std::size_t n) noexcept;
  void add(std::size_t n) noexcept;
  // Gives `n` back and grants the waiters at the front whose bytes now fit.
  void give_back(std::size_t n) noexcept;

  const std::size_t whole_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;      // under mutex_
  detail::WaitList waiters_;  // under mutex_; each waiter's tag is the count it asks for
};

}  // namespace rt
