#include "tarnwick/state/trace_store.h"

#include <pthread.h>

#include "tarnwick/state/accessor.h"
#include "tarnwick/state/registry_tx.h"

namespace tarnwick::state {

TraceStore::TraceStore(tundle::tx::keyspace::TransactionalKeyspace keyspace,
                       tundle::tx::partition::TransactionalPartitionHandle partition, Limits limits)
    : keyspace_(std::move(keyspace)),
      partition_(std::move(partition)),
      limits_(limits),
      writer_([this] { run(); }) {}

TraceStore::~TraceStore() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_one();
  writer_.join();
}

void TraceStore::push(std::vector<std::uint8_t> key, std::vector<std::uint8_t> value) {
  Item item{std::move(key), std::move(value)};
  const std::size_t bytes = item.bytes();
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    const auto has_room = [&] {
      return queued_bytes_ == 0 || queued_bytes_ + bytes <= limits_.max_queued_bytes;
    };
    if (!has_room() && std::this_thread::get_id() != writer_.get_id()) {
      ++full_waits_;
      ++waiters_;
      work_.notify_one();  // no lingering while someone waits
      room_.wait(lock, has_room);
      --waiters_;
    }
    queued_bytes_ += bytes;
    ++pushed_;
    queue_.push_back(std::move(item));
    // A busy writer comes back for this record by itself; only an idle one needs waking.
    wake = writer_idle_ || filling();
  }
  if (wake) work_.notify_one();
}

bool TraceStore::filling() const {
  return queued_bytes_ >= limits_.max_queued_bytes / 2 ||
         queue_.size() >= limits_.max_batch_records;
}

void TraceStore::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  ++waiters_;
  work_.notify_one();
  stored_.wait(lock, [&] { return committed_ >= target; });
  --waiters_;
}

bool TraceStore::flush_until(std::chrono::steady_clock::time_point deadline) {
  if (std::this_thread::get_id() == writer_.get_id() || RegistryTx::held_by_this_thread()) {
    return false;
  }
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  ++waiters_;
  work_.notify_one();
  const bool stored = stored_.wait_until(lock, deadline, [&] { return committed_ >= target; });
  --waiters_;
  return stored;
}

std::uint64_t TraceStore::full_waits() const {
  std::lock_guard lock(mutex_);
  return full_waits_;
}

void TraceStore::run() {
  pthread_setname_np(pthread_self(), "trace-store");
  std::vector<Item> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    writer_idle_ = true;
    work_.wait(lock, [&] { return !queue_.empty() || closing_; });
    writer_idle_ = false;
    if (queue_.empty()) return;  // closing, and all stored
    // Lets a batch gather instead of waking for every record, unless someone waits for the store.
    work_.wait_for(lock, limits_.linger, [&] { return closing_ || waiters_ > 0 || filling(); });
    const std::size_t n = std::min(queue_.size(), limits_.max_batch_records);
    batch.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();

    std::size_t bytes = 0;
    {
      RegistryTx write(keyspace_);
      for (const Item& item : batch) {
        write.tx().insert(partition_, accessor::detail::as_chars(item.key),
                          accessor::detail::as_chars(item.value));
        bytes += item.bytes();
      }
      std::move(write).commit();
    }
    batch.clear();

    lock.lock();
    queued_bytes_ -= bytes;
    committed_ += n;
    room_.notify_all();
    stored_.notify_all();
  }
}

}  // namespace tarnwick::state
