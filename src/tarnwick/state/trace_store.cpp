#include "tarnwick/state/trace_store.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/trace_target.h"
#include "tarnwick/state/uuid7.h"
#include "tarnwick/tracing/record.h"
#include "trace/value.h"
#include "velloc/ser.h"

namespace tarnwick::state {

namespace {

using Clock = std::chrono::steady_clock;

// How often a flush with a deadline looks whether the database has halted its writes.
constexpr std::chrono::milliseconds HALT_LOOK{10};

#define TRACE_STORE_TEXT_(x) #x
#define TRACE_STORE_TEXT(x) TRACE_STORE_TEXT_(x)

// The record that stands for the records the store dropped: a WARN event as a tracing callsite
// would describe it, stored like any other record, so that the history says where it has a gap
// and how many records it lacks.
constexpr std::string_view LOST_FIELDS[] = {"message", "lost"};
constexpr trace::Metadata LOST{"event " __FILE__ ":" TRACE_STORE_TEXT(__LINE__),
                               TRACE_TARGET,
                               trace::Level::Warn,
                               TRACE_TARGET,
                               __FILE__,
                               __LINE__,
                               LOST_FIELDS,
                               trace::CallsiteKind::Event};
constexpr std::string_view LOST_MESSAGE = "Lost some trace records: the store fell behind";

#undef TRACE_STORE_TEXT
#undef TRACE_STORE_TEXT_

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
      released_after_last_(RegistryTx::record_writers().released),
      seen_released_(released_after_last_),
      writer_([this] { run(); }) {}

TraceStore::~TraceStore() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_one();
  writer_.join();
}

bool TraceStore::push(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  const std::size_t bytes = Sizes{key.size(), value.size()}.bytes();
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (dropping_.load(std::memory_order_relaxed) ||
        (queued_bytes_ != 0 && queued_bytes_ + bytes > limits_.max_queued_bytes)) {
      dropping_.store(true, std::memory_order_relaxed);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const bool was_filling = filling();
    enqueue(key, value);
    // A busy writer comes back for this record by itself; only an idle one needs waking, and only
    // once, or a lingering one when the queue starts to fill.
    wake = writer_idle_ || (!was_filling && filling());
    writer_idle_ = false;
  }
  if (wake) work_.notify_one();
  return true;
}

void TraceStore::enqueue(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  const Sizes sizes{key.size(), value.size()};
  queued_bytes_ += sizes.bytes();
  ++pushed_;
  queue_.bytes.insert(queue_.bytes.end(), key.begin(), key.end());
  queue_.bytes.insert(queue_.bytes.end(), value.begin(), value.end());
  queue_.records.push_back(sizes);
}

void TraceStore::note_drops() {
  const std::uint64_t lost = dropped_.exchange(0, std::memory_order_relaxed);
  if (lost == 0) return;
  std::vector<std::uint8_t> key;
  velloc::ser::serialize_into(key, new_uuid_v7());
  const trace::Field fields[] = {{"message", trace::to_value(trace::display(LOST_MESSAGE))},
                                 {"lost", trace::Value::u64(lost)}};
  std::vector<std::uint8_t> value;
  tracing::encode(value, tracing::borrowed::Event{fields, &LOST, std::nullopt});
  // Past the bound if need be: it is one small record for each time the writer takes the queue.
  enqueue(key, value);
}

bool TraceStore::filling() const {
  return queued_bytes_ >= limits_.max_queued_bytes / 2 ||
         queue_.records.size() >= limits_.max_batch_records;
}

void TraceStore::flush() { wait_stored(std::nullopt); }

bool TraceStore::flush_until(std::chrono::steady_clock::time_point deadline) {
  if (std::this_thread::get_id() == writer_.get_id() || RegistryTx::held_by_this_thread()) {
    return false;
  }
  return wait_stored(deadline);
}

bool TraceStore::wait_stored(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  note_drops();
  const std::uint64_t target = pushed_;
  ++waiters_;
  work_.notify_one();
  const auto stored = [&] { return committed_ >= target; };
  bool done = true;
  if (deadline) {
    for (;;) {
      done = stored_.wait_until(lock, std::min(*deadline, Clock::now() + HALT_LOOK), stored);
      // Writes halted: nothing is stored before the database makes room, which may be never.
      if (done || Clock::now() >= *deadline || keyspace_.write_halt()) break;
    }
  } else {
    stored_.wait(lock, stored);
  }
  --waiters_;
  return done;
}

void TraceStore::wait_for_turn(std::unique_lock<std::mutex>& lock) {
  const Clock::time_point deadline =
      last_end_ + last_held_ * static_cast<Clock::rep>(limits_.yield_factor);
  while (!closing_) {
    const RegistryTx::RecordWriters writers = RegistryTx::record_writers();
    if (writers.active == 0 && writers.released == released_after_last_) return;  // none since
    const Clock::time_point now = Clock::now();
    if (writers.active > 0 || writers.released != seen_released_) {
      seen_released_ = writers.released;
      seen_at_ = now;
    } else if (now - seen_at_ >= limits_.quiet) {
      return;
    }
    if (now >= deadline) return;  // the store's share of the time
    work_.wait_until(lock, std::min(seen_at_ + limits_.quiet, deadline));
  }
}

void TraceStore::run() {
  pthread_setname_np(pthread_self(), "trace-store");
  Queue taken;
  std::unique_lock lock(mutex_);
  for (;;) {
    writer_idle_ = true;
    work_.wait(lock, [&] { return !queue_.records.empty() || closing_; });
    writer_idle_ = false;
    if (closing_) note_drops();
    if (queue_.records.empty()) return;  // closing, and all stored
    // Lets a batch gather instead of waking for every record, unless someone waits for the store.
    work_.wait_for(lock, limits_.linger, [&] { return closing_ || waiters_ > 0 || filling(); });
    note_drops();
    std::swap(taken, queue_);

    std::size_t at = 0;
    for (std::size_t first = 0; first < taken.records.size();) {
      wait_for_turn(lock);
      lock.unlock();
      const std::size_t n = std::min(taken.records.size() - first, limits_.max_batch_records);
      const std::size_t bytes = commit(taken, first, n, at);
      first += n;
      lock.lock();
      queued_bytes_ -= bytes;
      committed_ += n;
      if (queued_bytes_ <= limits_.max_queued_bytes / 2) {
        dropping_.store(false, std::memory_order_relaxed);
      }
      if (waiters_ > 0) stored_.notify_all();
    }
    // Emptied outside the lock: the next swap hands this buffer to the pushers.
    lock.unlock();
    release_or_clear(taken.bytes);
    release_or_clear(taken.records);
    lock.lock();
  }
}

std::size_t TraceStore::commit(const Queue& taken, std::size_t first, std::size_t n,
                               std::size_t& at) {
  std::size_t bytes = 0;
  for (std::size_t i = first; i < first + n; ++i) bytes += taken.records[i].bytes();
  // The batch's keys and values in one block, which every key and value of it shares: no
  // allocation of its own for each of them.
  const std::size_t length = bytes - n * sizeof(Sizes);
  brindle::Slice block = brindle::Slice::for_overwrite(length);
  std::memcpy(block.mutable_data(), taken.bytes.data() + at, length);
  std::size_t in_block = 0;
  const auto next = [&](std::size_t size) {
    brindle::Slice part = block.sub(in_block, size);
    in_block += size;
    return part;
  };
  at += length;
  RegistryTx write(keyspace_, RegistryTx::Writer::Traces);
  const Clock::time_point taken_at = Clock::now();
  for (std::size_t i = first; i < first + n; ++i) {
    const Sizes& sizes = taken.records[i];
    brindle::Slice key = next(sizes.key);
    write.tx().insert(partition_, std::move(key), next(sizes.value));
  }
  std::move(write).commit();
  released_after_last_ = RegistryTx::record_writers().released;
  last_end_ = Clock::now();
  last_held_ = last_end_ - taken_at;
  return bytes;
}

}  // namespace tarnwick::state
