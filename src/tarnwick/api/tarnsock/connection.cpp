/*
 * Keeps the state that the tasks of a connection share, and counts live tasks for the whole
 * process. A stream's stop handle enters the table through insert and leaves through take or
 * close, all under one coroutine mutex, and emptied waits for the last to go. Schema reports are
 * cached under a plain mutex, held only for short scans. DetachedWriter locks its weak pointer
 * anew on each call, so it doesn't keep the connection alive between calls.
 */
#include "tarnwick/api/tarnsock/connection.h"

#include <cstring>

namespace tarnwick::api::tarnsock {
namespace {

// Indexed by detail::Live: 0 connections, 1 handlers, 2 streams.
std::atomic<std::size_t> LIVE[3];

}  // namespace

std::size_t StreamTable::IdHash::operator()(const Uuidv7& id) const noexcept {
  // The random tail of a version 7 id.
  std::uint64_t h;
  std::memcpy(&h, id.bytes.data() + 8, sizeof h);
  return static_cast<std::size_t>(h);
}

rt::awaitable<StreamTable::Insert> StreamTable::insert(const Uuidv7& id,
                                                       std::function<Stop()> start) {
  auto guard = co_await mutex_.lock();
  if (closed_) co_return Insert::Closed;
  if (streams_.size() >= max_) co_return Insert::Full;
  // Started under the lock: a stop for the id, or the table's close, finds the stream's task.
  streams_.emplace(id, start());
  co_return Insert::Done;
}

rt::awaitable<std::optional<StreamTable::Stop>> StreamTable::take(const Uuidv7& id) {
  auto guard = co_await mutex_.lock();
  auto it = streams_.find(id);
  if (it == streams_.end()) co_return std::nullopt;
  Stop stop = std::move(it->second);
  streams_.erase(it);
  // Removing the last stream wakes the tasks in emptied(); the queue is null until one has had to
  // wait.
  if (streams_.empty() && emptied_) emptied_->close();
  co_return stop;
}

rt::awaitable<void> StreamTable::close() {
  auto guard = co_await mutex_.lock();
  closed_ = true;
  for (auto& [id, stop] : streams_) stop.cancel();
  streams_.clear();
  if (emptied_) emptied_->close();
}

rt::awaitable<std::size_t> StreamTable::size() {
  auto guard = co_await mutex_.lock();
  co_return streams_.size();
}

rt::awaitable<void> StreamTable::emptied() {
  std::shared_ptr<rt::WaitQueue> emptied;
  {
    auto guard = co_await mutex_.lock();
    if (streams_.empty()) co_return;
    if (!emptied_) emptied_ = std::make_shared<rt::WaitQueue>();
    // The copy keeps the queue alive during the wait, which must come after the unlock: take and
    // close need the mutex to empty the table.
    emptied = emptied_;
  }
  co_await emptied->wait();
}

namespace {
// Compares control blocks, so it also works once a connection has expired, and a new one at a
// reused address doesn't match.
bool same_owner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

std::shared_ptr<const SchemaCache::Report> SchemaCache::find(
    std::uint64_t serial, const std::weak_ptr<const void>& connection) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.serial == serial && same_owner(e.connection, connection)) return e.report;
  }
  return nullptr;
}

void SchemaCache::put(std::uint64_t serial, std::weak_ptr<const void> connection,
                      std::shared_ptr<const Report> report) {
  std::lock_guard lock(mutex_);
  // Dropped before the size check, so renewing a serial in a full cache goes from 16 entries to 15
  // and back without evicting another device.
  std::erase_if(entries_, [&](const Entry& e) { return e.serial == serial; });
  // The front is the entry put longest ago; find doesn't reorder.
  if (entries_.size() >= MAX_ENTRIES) entries_.erase(entries_.begin());
  entries_.push_back(Entry{serial, std::move(connection), std::move(report)});
}

rt::awaitable<bool> DetachedWriter::write(std::vector<std::uint8_t> frame) {
  // Held across the suspension, so the writer outlives its own write.
  std::shared_ptr<Writer> connection = connection_.lock();
  if (!connection) co_return false;
  co_return co_await connection->write(std::move(frame));
}

void DetachedWriter::close() {
  if (std::shared_ptr<Writer> connection = connection_.lock()) connection->close();
}

bool DetachedWriter::is_closed() const {
  std::shared_ptr<Writer> connection = connection_.lock();
  return !connection || connection->is_closed();
}

ConnectionBudget::Busy DetachedWriter::busy() {
  std::shared_ptr<Writer> connection = connection_.lock();
  return connection ? connection->busy() : ConnectionBudget::Busy();
}

void DetachedWriter::probe_while_quiet() {
  if (std::shared_ptr<Writer> connection = connection_.lock()) connection->probe_while_quiet();
}

LiveCounts live_counts() {
  // Three separate loads, so the counts may not belong to one instant.
  return {LIVE[0].load(std::memory_order_relaxed), LIVE[1].load(std::memory_order_relaxed),
          LIVE[2].load(std::memory_order_relaxed)};
}

namespace detail {
LiveTask::LiveTask(Live kind) : kind_(kind) {
  LIVE[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
}
LiveTask::~LiveTask() { LIVE[static_cast<int>(kind_)].fetch_sub(1, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace tarnwick::api::tarnsock
