// Planted violations of the locking annotations: scripts/check-thread-safety parses this file
// with clang's -verify, so each must be reported as the comment beside it says, and the correct
// uses must be reported not at all.
#include <vector>

#include "brindle/sync/annotated.h"

namespace {

using brindle::sync::CondVar;
using brindle::sync::Locked;
using brindle::sync::Mutex;
using brindle::sync::MutexLock;
using brindle::sync::ReadLock;
using brindle::sync::RwLocked;
using brindle::sync::SharedMutex;
using brindle::sync::WriteLock;

class Counter {
 public:
  int read_unlocked() const {
    // expected-error@+1 {{reading variable 'value_' requires holding mutex 'mutex_'}}
    return value_;
  }
  void write_unlocked() {
    // expected-error@+1 {{writing variable 'value_' requires holding mutex 'mutex_' exclusively}}
    value_ = 1;
  }
  int read_after_unlock() {
    MutexLock lock(mutex_);
    lock.unlock();
    // expected-error@+1 {{reading variable 'value_' requires holding mutex 'mutex_'}}
    return value_;
  }
  void call_without_lock() {
    // expected-error@+1 {{calling function 'bump' requires holding mutex 'mutex_' exclusively}}
    bump();
  }
  void wait_with_unannotated_predicate() {
    MutexLock lock(mutex_);
    ready_.wait(lock, [&] {
      // expected-error@+1 {{reading variable 'value_' requires holding mutex 'mutex_'}}
      return value_ > 0;
    });
  }

  // Correct uses.
  int read_locked() {
    MutexLock lock(mutex_);
    return value_;
  }
  void call_locked() {
    MutexLock lock(mutex_);
    bump();
  }
  void wait_with_annotated_predicate() {
    MutexLock lock(mutex_);
    ready_.wait(lock, [&]() BRINDLE_REQUIRES(mutex_) { return value_ > 0; });
    --value_;
  }

 private:
  void bump() BRINDLE_REQUIRES(mutex_) { ++value_; }

  mutable Mutex mutex_;
  CondVar ready_;
  int value_ BRINDLE_GUARDED_BY(mutex_) = 0;
};

class Table {
 public:
  void write_under_read_lock() {
    ReadLock lock(mutex_);
    // expected-error@+1 {{writing variable 'rows_' requires holding shared_mutex 'mutex_'}}
    rows_ = {};
  }
  std::size_t read_under_read_lock() {
    ReadLock lock(mutex_);
    return rows_.size();
  }
  void write_under_write_lock() {
    WriteLock lock(mutex_);
    rows_.push_back(1);
  }

 private:
  SharedMutex mutex_;
  std::vector<int> rows_ BRINDLE_GUARDED_BY(mutex_);
};

// A class that hands out the guard of its Locked value says which lock the guard holds.
class Journal {
 public:
  auto get_writer() BRINDLE_ACQUIRE(writer_) BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return writer_.lock();
  }

 private:
  Locked<std::vector<int>> writer_;
};

void relock_while_held(RwLocked<int>& value) {
  auto read = value.read();  // expected-note {{mutex acquired here}}
  // expected-error@+1 {{acquiring mutex 'value' that is already held}}
  auto write = value.write();
}

void lock_twice(Journal& journal) {
  auto first = journal.get_writer();  // expected-note {{mutex acquired here}}
  // expected-error@+1 {{acquiring mutex 'journal.writer_' that is already held}}
  auto second = journal.get_writer();
}

void guards_in_turn(Journal& journal, RwLocked<int>& value) {
  auto writer = journal.get_writer();
  writer->push_back(1);
  writer.unlock();
  auto again = journal.get_writer();
  { auto read = value.read(); }
  *value.write() = 1;
}

}  // namespace
