#pragma once
// The handle boilerplate shared by the primitives: counted channel ends and lock guards.

#include <memory>
#include <utility>

namespace rt::detail {

// A shared reference to a channel's core that tells the core when a handle of its kind comes and
// goes: Ops::acquire(core) for every copy, Ops::release(core) when a handle lets go (destroyed,
// assigned over). A moved-from handle is empty and releases nothing.
template <class Core, class Ops>
class CountedRef {
 public:
  explicit CountedRef(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}
  CountedRef(const CountedRef& other) : core_(other.core_) {
    if (core_) Ops::acquire(*core_);
  }
  CountedRef(CountedRef&& other) noexcept = default;
  CountedRef& operator=(const CountedRef& other) {
    if (this != &other) *this = CountedRef(other);
    return *this;
  }
  CountedRef& operator=(CountedRef&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~CountedRef() { reset(); }

  const std::shared_ptr<Core>& get() const noexcept { return core_; }
  Core* operator->() const noexcept { return core_.get(); }

 private:
  void reset() noexcept {
    if (core_) Ops::release(*std::exchange(core_, nullptr));
  }

  std::shared_ptr<Core> core_;
};

// The counting of a channel core that knows its senders (add_sender, drop_sender).
struct SenderCount {
  template <class Core>
  static void acquire(Core& core) {
    core.add_sender();
  }
  template <class Core>
  static void release(Core& core) {
    core.drop_sender();
  }
};

// Owns a lock until destroyed, moved from or unlocked; Release(lock) gives it back.
template <class Lock, void (*Release)(Lock&) noexcept>
class LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~LockGuard() { unlock(); }

  // Releases the lock early; does nothing on an empty guard.
  void unlock() noexcept {
    if (lock_ != nullptr) Release(*std::exchange(lock_, nullptr));
  }

 private:
  friend Lock;
  explicit LockGuard(Lock* lock) noexcept : lock_(lock) {}
  Lock* lock_;
};

}  // namespace rt::detail
