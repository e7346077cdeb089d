#include "tarnwick/api/tarnsock/connection.h"

#include <cstring>

namespace tarnwick::api::tarnsock {
namespace {

std::atomic<std::size_t> LIVE[3];

}  // namespace

std::size_t StreamTable::IdHash::operator()(const Uuidv7& id) const noexcept {
  // The random tail of a version 7 id.
  std::uint64_t h;
  std::memcpy(&h, id.bytes.data() + 8, sizeof h);
  return static_cast<std::size_t>(h);
}

rt::awaitable<StreamTable::Insert> StreamTable::insert(
    const Uuidv7& id, velloc_rpc::host_client::util::Stopper stop) {
  auto guard = co_await mutex_.lock();
  if (closed_) co_return Insert::Closed;
  if (streams_.size() >= max_) co_return Insert::Full;
  streams_.emplace(id, std::move(stop));
  co_return Insert::Done;
}

rt::awaitable<std::optional<velloc_rpc::host_client::util::Stopper>> StreamTable::take(
    const Uuidv7& id) {
  auto guard = co_await mutex_.lock();
  auto it = streams_.find(id);
  if (it == streams_.end()) co_return std::nullopt;
  velloc_rpc::host_client::util::Stopper stop = std::move(it->second);
  streams_.erase(it);
  co_return stop;
}

rt::awaitable<void> StreamTable::close() {
  auto guard = co_await mutex_.lock();
  closed_ = true;
  for (auto& [id, stop] : streams_) stop.stop();
  streams_.clear();
}

std::string addr_text(const boost::asio::ip::tcp::endpoint& addr) {
  const std::string ip = addr.address().to_string();
  const std::string port = std::to_string(addr.port());
  return addr.address().is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

LiveCounts live_counts() {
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
