// The read side of the registry. Each query reads a snapshot of its own, so concurrent writers
// change nothing it sees, and walks newest-first from the end of the device's key range so that it
// never reads more rows than it returns. Counts come from clients: results grow with what is
// found, never reserved by the count.

#include <algorithm>

#include "tarnwick/state/devices.h"
#include "velloc/ser.h"

namespace tarnwick::state {

namespace {

std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
  return accessor::detail::as_chars(bytes);
}

}  // namespace

velloc::Uuid anchor_bound(const LogAnchor& anchor) {
  if (const velloc::Uuid* id = std::get_if<velloc::Uuid>(&anchor)) return *id;
  // An id's time field holds 48 bits: a later instant is the latest it can name, not a wrapped one.
  const std::uint64_t ms = std::min(std::get<UnixMsTs>(anchor).ms, MAX_ID_MS);
  velloc::Uuid bound;
  for (int i = 0; i < 6; ++i) bound.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  return bound;
}

std::vector<std::pair<Serial64, DeviceState>> Devices::all_devices() const {
  return tables_.devices.all();
}

std::vector<std::pair<Serial64, DeviceHead>> Devices::device_list(accessor::Tail tail) const {
  if (tail == accessor::Tail::Checked) return tables_.devices.all_heads(passed_tails_);
  return tables_.devices.all_heads<DeviceHead>(tail);
}

std::optional<DeviceState> Devices::get_device(Serial64 serial) const {
  return tables_.devices.get(serial);
}

std::expected<std::optional<DeviceState>, accessor::Unreadable> Devices::try_get_device(
    Serial64 serial) const {
  return tables_.devices.try_get(serial);
}

std::vector<std::pair<LogKey, std::string>> Devices::most_recent_logs(Serial64 serial,
                                                                      std::size_t count) const {
  if (count == 0) return {};
  const std::vector<std::uint8_t> prefix = accessor::detail::encode(serial);
  return tables_.logs.iter_prefix(keyspace_.read_tx(), as_chars(prefix)).take_back(count);
}

std::vector<std::pair<LogKey, std::string>> Devices::anchored_logs(Serial64 serial,
                                                                   const LogAnchor& anchor,
                                                                   Direction direction,
                                                                   std::size_t count) const {
  if (count == 0) return {};
  velloc::Uuid lowest, highest;
  highest.bytes.fill(0xFF);
  const velloc::Uuid bound = anchor_bound(anchor);
  const bool before = direction == Direction::Before;
  const std::vector<std::uint8_t> lower =
      accessor::detail::encode(LogKey{serial, before ? lowest : bound});
  const std::vector<std::uint8_t> upper =
      accessor::detail::encode(LogKey{serial, before ? bound : highest});
  if (before) {
    return tables_.logs.iter_range_rev(keyspace_.read_tx(), as_chars(lower), as_chars(upper))
        .take(count);
  }
  return tables_.logs.iter_range(keyspace_.read_tx(), as_chars(lower), as_chars(upper), count)
      .collect();
}

std::vector<std::pair<TopicKey, Bytes>> Devices::most_recent_topics_out_by_path_key(
    Serial64 serial, std::string path, velloc_schema::key::Key key, std::size_t count) const {
  if (count == 0) return {};
  std::vector<std::uint8_t> prefix = accessor::detail::encode(serial);
  velloc::ser::serialize_into(prefix, path);
  velloc::ser::serialize_into(prefix, key);
  return tables_.topics.iter_prefix(keyspace_.read_tx(), as_chars(prefix)).take_back(count);
}

std::vector<std::pair<velloc::Uuid, tracing::TraceEvent>> Devices::most_recent_traces(
    std::size_t count) const {
  std::vector<std::pair<velloc::Uuid, tracing::TraceEvent>> out;
  if (count == 0) return out;
  traces_->flush_until(std::chrono::steady_clock::now() + TRACE_READ_WAIT);
  auto walk = tables_.tracing.iter(keyspace_.read_tx());
  while (out.size() < count) {
    auto kv = walk.next_back();
    if (!kv) break;
    if (auto* event = std::get_if<tracing::Event>(&kv->second)) {
      out.emplace_back(kv->first, std::move(event->event));
    }
  }
  return out;
}

rt::awaitable<std::optional<HostClient>> Devices::get_conn(std::uint64_t serial) const {
  auto shared = co_await connections_lock_.read();
  auto it = connections_.find(serial);
  if (it == connections_.end()) co_return std::nullopt;
  co_return it->second.client;
}

}  // namespace tarnwick::state
