#pragma once
// brindle::sync: std::mutex and std::shared_mutex with clang's thread-safety attributes, so that
// state guarded by a lock is guarded by the compiler rather than by a comment. Under clang with
// -Wthread-safety, reading or writing a BRINDLE_GUARDED_BY field without its lock, or calling a
// BRINDLE_REQUIRES function without it, is a compile error; under g++ the macros expand to nothing
// and the types compile to the plain standard ones (no extra state, no extra call).
//
//   class Queue {
//     brindle::sync::Mutex mutex_;
//     std::deque<int> items_ BRINDLE_GUARDED_BY(mutex_);
//    public:
//     void push(int v) {
//       brindle::sync::MutexLock lock(mutex_);   // released when `lock` goes
//       items_.push_back(v);
//     }
//   };
//
// A value that is only ever reached through its lock is simpler still: Locked<T> (exclusive)
// and RwLocked<T> (shared reads, exclusive writes) hand it out only inside a guard.
//
// Condition variables wait on a MutexLock through CondVar. The predicate runs with the lock held,
// but the analysis cannot see that through the call: a predicate that reads guarded state says so
// with BRINDLE_REQUIRES(mutex_) on the lambda.
//
// The analysis checks one function at a time and trusts the annotations at calls. It does not
// see through pointers handed out by a guard, nor check lock order (that stays a comment on the
// class that owns the locks).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define BRINDLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRINDLE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability); `name` shows in the compiler's messages.
#define BRINDLE_CAPABILITY(name) BRINDLE_THREAD_ANNOTATION(capability(name))
// An RAII type that holds the capabilities its constructor acquires until it is destroyed.
#define BRINDLE_SCOPED_CAPABILITY BRINDLE_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only while `x` is held (shared for reads, exclusive for writes).
#define BRINDLE_GUARDED_BY(x) BRINDLE_THREAD_ANNOTATION(guarded_by(x))
// A pointer field whose pointee is reached only while `x` is held.
#define BRINDLE_PT_GUARDED_BY(x) BRINDLE_THREAD_ANNOTATION(pt_guarded_by(x))
// Documents the lock order; the analysis checks it only with -Wthread-safety-beta.
#define BRINDLE_ACQUIRED_BEFORE(...) BRINDLE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define BRINDLE_ACQUIRED_AFTER(...) BRINDLE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds these (exclusively, or at least shared) and keeps holding them.
#define BRINDLE_REQUIRES(...) BRINDLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BRINDLE_REQUIRES_SHARED(...) \
  BRINDLE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function acquires these and returns holding them.
#define BRINDLE_ACQUIRE(...) BRINDLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BRINDLE_ACQUIRE_SHARED(...) \
  BRINDLE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases these, held exclusively, shared, or either way.
#define BRINDLE_RELEASE(...) BRINDLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BRINDLE_RELEASE_SHARED(...) \
  BRINDLE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define BRINDLE_RELEASE_GENERIC(...) \
  BRINDLE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function acquires these when it returns `result`.
#define BRINDLE_TRY_ACQUIRE(...) BRINDLE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define BRINDLE_TRY_ACQUIRE_SHARED(...) \
  BRINDLE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold these (the function takes them itself).
#define BRINDLE_EXCLUDES(...) BRINDLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time, or knows, that these are held.
#define BRINDLE_ASSERT_CAPABILITY(x) BRINDLE_THREAD_ANNOTATION(assert_capability(x))
#define BRINDLE_ASSERT_SHARED_CAPABILITY(x) BRINDLE_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to this capability.
#define BRINDLE_RETURN_CAPABILITY(x) BRINDLE_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function: only for the lock types' own plumbing.
#define BRINDLE_NO_THREAD_SAFETY_ANALYSIS BRINDLE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace brindle::sync {

class CondVar;

// std::mutex as a capability.
class BRINDLE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() BRINDLE_ACQUIRE() { mutex_.lock(); }
  void unlock() BRINDLE_RELEASE() { mutex_.unlock(); }
  bool try_lock() BRINDLE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis the caller holds this mutex, where it cannot see it (a predicate run by
  // a condition variable). Checks nothing at run time.
  void assert_held() const BRINDLE_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// std::shared_mutex as a capability: exclusive for writers, shared for readers.
class BRINDLE_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() BRINDLE_ACQUIRE() { mutex_.lock(); }
  void unlock() BRINDLE_RELEASE() { mutex_.unlock(); }
  void lock_shared() BRINDLE_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() BRINDLE_RELEASE_SHARED() { mutex_.unlock_shared(); }
  void assert_held() const BRINDLE_ASSERT_CAPABILITY(this) {}
  void assert_held_shared() const BRINDLE_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mutex_;
};

// Holds a Mutex from construction until destruction or unlock(); may lock it again. The one lock
// a CondVar waits with.
class BRINDLE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) BRINDLE_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() BRINDLE_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() BRINDLE_RELEASE() { lock_.unlock(); }
  void lock() BRINDLE_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively from construction until destruction or unlock().
class BRINDLE_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& mutex) BRINDLE_ACQUIRE(mutex) : mutex_(&mutex) { mutex.lock(); }
  ~WriteLock() BRINDLE_RELEASE() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void unlock() BRINDLE_RELEASE() {
    mutex_->unlock();
    mutex_ = nullptr;
  }

 private:
  SharedMutex* mutex_;
};

// Holds a SharedMutex shared from construction until destruction or unlock().
class BRINDLE_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& mutex) BRINDLE_ACQUIRE_SHARED(mutex) : mutex_(&mutex) {
    mutex.lock_shared();
  }
  ~ReadLock() BRINDLE_RELEASE() {
    if (mutex_ != nullptr) mutex_->unlock_shared();
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

  void unlock() BRINDLE_RELEASE() {
    mutex_->unlock_shared();
    mutex_ = nullptr;
  }

 private:
  SharedMutex* mutex_;
};

// std::condition_variable for a Mutex held through a MutexLock.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Waits until `ready()` is true; it is called with the lock held.
  template <class Pred>
  void wait(MutexLock& lock, Pred ready) {
    cv_.wait(lock.lock_, std::move(ready));
  }
  // The same for at most `timeout`; returns the last `ready()`.
  template <class Rep, class Period, class Pred>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Pred ready) {
    return cv_.wait_for(lock.lock_, timeout, std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

// A value reachable only through a guard that holds its lock: lock() (or write()) for exclusive
// use, read() for shared use when the lock is a SharedMutex. The Locked object is itself the
// capability, so a function that hands out one of its guards can say so:
//
//   auto get_writer() BRINDLE_ACQUIRE(writer_) { return writer_.lock(); }
//
// A guard may be released early with unlock(); what it handed out must not be used after that.
template <class T, class M = Mutex>
class BRINDLE_CAPABILITY("mutex") Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Holds the lock exclusively and gives the value.
  class BRINDLE_SCOPED_CAPABILITY WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() BRINDLE_RELEASE() {
      if (owner_ != nullptr) owner_->mutex_.unlock();
    }
    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }
    void unlock() BRINDLE_RELEASE() {
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class Locked;
    explicit WriteGuard(Locked& owner) BRINDLE_ACQUIRE(owner) : owner_(&owner) {
      owner.mutex_.lock();
    }
    Locked* owner_;
  };

  // Holds the lock shared and gives the value read-only.
  class BRINDLE_SCOPED_CAPABILITY ReadGuard {
   public:
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() BRINDLE_RELEASE() {
      if (owner_ != nullptr) owner_->mutex_.unlock_shared();
    }
    const T* operator->() const { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    void unlock() BRINDLE_RELEASE() {
      owner_->mutex_.unlock_shared();
      owner_ = nullptr;
    }

   private:
    friend class Locked;
    explicit ReadGuard(Locked& owner) BRINDLE_ACQUIRE_SHARED(owner) : owner_(&owner) {
      owner.mutex_.lock_shared();
    }
    Locked* owner_;
  };

  // Guaranteed copy elision hands the guard, and with it the lock, to the caller.
  WriteGuard lock() BRINDLE_ACQUIRE() BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return WriteGuard(*this);
  }
  WriteGuard write() BRINDLE_ACQUIRE() BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return WriteGuard(*this);
  }
  ReadGuard read() BRINDLE_ACQUIRE_SHARED() BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    static_assert(std::is_same_v<M, SharedMutex>, "shared reads need a SharedMutex");
    return ReadGuard(*this);
  }

 private:
  // Reached only by the guards, which hold the lock: the lock is the Locked object's own.
  M mutex_;
  T value_;
};

template <class T>
using RwLocked = Locked<T, SharedMutex>;

}  // namespace brindle::sync
