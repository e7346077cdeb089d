#include "tarnwick/state/trace_store.h"

#include <pthread.h>

#include "tarnwick/state/accessor.h"
#include "tarnwick/state/registry_tx.h"

namespace tarnwick::state {

namespace {

// Empties a buffer of the writer's, keeping its room for the next batch unless a burst made it
// large.
template <class T>
void release_or_clear(std::vector<T>& buffer) {
  if (buffer.capacity() * sizeof(T) > TraceStore::KEPT_BUFFER_BYTES) {
    buffer = {};
  } else {
    buffer.clear();
  }
}

}  // namespace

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

void TraceStore::push(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  const Sizes sizes{key.size(), value.size()};
  const std::size_t bytes = sizes.bytes();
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
    queue_.bytes.insert(queue_.bytes.end(), key.begin(), key.end());
    queue_.bytes.insert(queue_.bytes.end(), value.begin(), value.end());
    queue_.records.push_back(sizes);
    // A busy writer comes back for this record by itself; only an idle one needs waking, and only
    // once.
    wake = writer_idle_ || filling();
    writer_idle_ = false;
  }
  if (wake) work_.notify_one();
}

bool TraceStore::filling() const {
  return queued_bytes_ >= limits_.max_queued_bytes / 2 ||
         queue_.records.size() >= limits_.max_batch_records;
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
  Queue taken;
  std::unique_lock lock(mutex_);
  for (;;) {
    writer_idle_ = true;
    work_.wait(lock, [&] { return !queue_.records.empty() || closing_; });
    writer_idle_ = false;
    if (queue_.records.empty()) return;  // closing, and all stored
    // Lets a batch gather instead of waking for every record, unless someone waits for the store.
    work_.wait_for(lock, limits_.linger, [&] { return closing_ || waiters_ > 0 || filling(); });
    std::swap(taken, queue_);
    lock.unlock();

    std::size_t at = 0;
    for (std::size_t first = 0; first < taken.records.size();) {
      const std::size_t n = std::min(taken.records.size() - first, limits_.max_batch_records);
      const std::size_t bytes = commit(taken, first, n, at);
      first += n;
      lock.lock();
      queued_bytes_ -= bytes;
      committed_ += n;
      if (waiters_ > 0) {
        room_.notify_all();
        stored_.notify_all();
      }
      lock.unlock();
    }
    // Emptied outside the lock: the next swap hands this buffer to the pushers.
    release_or_clear(taken.bytes);
    release_or_clear(taken.records);
    lock.lock();
  }
}

std::size_t TraceStore::commit(const Queue& taken, std::size_t first, std::size_t n,
                               std::size_t& at) {
  const std::string_view all = accessor::detail::as_chars(taken.bytes);
  const auto chars = [&](std::size_t size) {
    const std::string_view view = all.substr(at, size);
    at += size;
    return view;
  };
  std::size_t bytes = 0;
  RegistryTx write(keyspace_);
  for (std::size_t i = first; i < first + n; ++i) {
    const Sizes& sizes = taken.records[i];
    const std::string_view key = chars(sizes.key);
    write.tx().insert(partition_, key, chars(sizes.value));
    bytes += sizes.bytes();
  }
  std::move(write).commit();
  return bytes;
}

}  // namespace tarnwick::state
