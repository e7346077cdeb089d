// The endpoints that only read the registry: ping, the device list, a device's schema report, its
// logs, a range of its logs and the history of one of its topics. A disconnected device answers
// like a connected one; an unknown serial gets the absent option.
//
// A device whose record cannot be read (a damaged block) gets the protocol's error reply,
// SerFailed: the hub could not make the reply. These endpoints have no failure reply of their own,
// and the absent option would tell the client that the device is unknown.
//
// Lists are bounded twice: the registry is asked for at most max_query_rows rows whatever count the
// client names, and the reply keeps only as many of them as fit in MAX_REPLY_BODY (the newest ones
// where the reply runs oldest first, the first ones otherwise).

#include <unicode/uchar.h>

#include <algorithm>

#include "fsio/utf8.h"
#include "tarnwick/api/tarnsock/dispatch.h"
#include "tarnwick/state/devices.h"
#include "velloc/wire.h"

namespace tarnwick::api::tarnsock {
namespace {

using namespace tarnwick_api_icd::tarnsock;
using state::Serial64;

Uuidv7 api_id(const velloc::Uuid& id) { return Uuidv7{id.bytes}; }

// Encoded elements of a list, stopping before the one that would take the body over its budget.
class ListBody {
 public:
  explicit ListBody(bool optional) : optional_(optional) {}

  template <class T>
  bool add(const T& value) {
    const std::size_t before = items_.size();
    velloc::ser::serialize_into(items_, value);
    if (items_.size() + 11 > MAX_REPLY_BODY) {
      items_.resize(before);
      return false;
    }
    ++count_;
    return true;
  }
  // The body: the option tag when the list is an option's, the count, the elements.
  std::vector<std::uint8_t> finish() const {
    std::vector<std::uint8_t> out;
    out.reserve(items_.size() + 11);
    if (optional_) out.push_back(1);
    velloc::ser::serialize_into(out, count_);
    out.insert(out.end(), items_.begin(), items_.end());
    return out;
  }

 private:
  bool optional_;
  std::vector<std::uint8_t> items_;
  std::uint64_t count_ = 0;
};

// How many of the newest-first `rows` fit in a reply, each encoded by `encode`.
template <class Rows, class Encode>
std::size_t newest_that_fit(const Rows& rows, Encode encode) {
  std::size_t total = 11;
  std::vector<std::uint8_t> scratch;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    scratch.clear();
    velloc::ser::serialize_into(scratch, encode(rows[i]));
    total += scratch.size();
    if (total > MAX_REPLY_BODY) return i;
  }
  return rows.size();
}

std::size_t clipped(const DispatchContext& ctx, std::uint32_t count) {
  return std::min<std::uint32_t>(count, ctx.bounds->max_query_rows);
}

// Newest-first rows sent oldest first: the newest that fit, reversed.
template <class Rows, class Encode>
std::vector<std::uint8_t> oldest_first_body(const Rows& rows, Encode encode) {
  const std::size_t keep = newest_that_fit(rows, encode);
  ListBody list(true);
  for (std::size_t i = keep; i-- > 0;) list.add(encode(rows[i]));
  return list.finish();
}

template <class T>
std::vector<std::uint8_t> encoded(const T& value) {
  std::vector<std::uint8_t> body;
  velloc::ser::serialize_into(body, value);
  return body;
}

// A reply's body; none where the device's record cannot be read.
using Body = std::optional<std::vector<std::uint8_t>>;

// Whether the registry holds the device; none when its record cannot be read.
std::optional<bool> holds(const DispatchContext& ctx, Serial64 serial) {
  const auto device = ctx.devices->try_get_device(serial);
  if (!device) return std::nullopt;
  return device->has_value();
}

rt::awaitable<void> reply_body(const DispatchContext& ctx, const velloc_schema::key::Key& resp_key,
                               const VarHeader& header, const Body& body) {
  if (body) {
    co_await reply_raw(ctx, resp_key, header, *body);
  } else {
    using namespace velloc_rpc::standard_icd;
    co_await reply_raw(ctx, ERROR_KEY, header, encoded(WireError{SerFailed{}}));
  }
}

// The bodies of the replies, built by plain functions; the handlers only send them.
std::vector<std::uint8_t> devices_body(const DispatchContext& ctx) {
  ListBody list(false);
  for (auto& [key, device] : ctx.devices->device_list(state::accessor::Tail::Checked)) {
    DeviceData entry{key.to_u64(), trim_white_space(device.name),
                     device.connected == ConnectionState::Connected,
                     std::move(device.info.usb_manufacturer), std::move(device.info.usb_product)};
    if (!list.add(entry)) break;
  }
  return list.finish();
}

Body schemas_body(const DispatchContext& ctx, std::uint64_t serial) {
  auto device = ctx.devices->try_get_device(Serial64::from_u64(serial));
  if (!device) return std::nullopt;
  GetSchemasEndpoint::Response report;
  if (*device) report = std::move((*device)->schema);
  return encoded(report);
}

Body logs_body(const DispatchContext& ctx, const LogsRequest& req) {
  const Serial64 serial = Serial64::from_u64(req.serial);
  const std::optional<bool> held = holds(ctx, serial);
  if (!held) return std::nullopt;
  if (!*held) return encoded(GetLogsEndpoint::Response{});
  const auto rows = ctx.devices->most_recent_logs(serial, clipped(ctx, req.count));
  return oldest_first_body(rows, [](const auto& row) {
    return Log{api_id(row.first.id), row.second};
  });
}

Body logs_range_body(const DispatchContext& ctx, const LogsRangeRequest& req) {
  const Serial64 serial = Serial64::from_u64(req.serial);
  const std::optional<bool> held = holds(ctx, serial);
  if (!held) return std::nullopt;
  if (!*held) return encoded(GetLogsRangeEndpoint::Response{});
  state::LogAnchor anchor;
  if (const auto* id = std::get_if<Uuidv7>(&req.anchor)) {
    anchor = velloc::Uuid{id->bytes};
  } else {
    anchor = state::UnixMsTs{std::get<UnixMsTs>(req.anchor).ms};
  }
  const auto direction =
      req.direction == Direction::Before ? state::Direction::Before : state::Direction::After;
  const auto rows = ctx.devices->anchored_logs(serial, anchor, direction, clipped(ctx, req.count));
  ListBody list(true);
  for (const auto& [key, line] : rows) {
    if (!list.add(Log{api_id(key.id), line})) break;
  }
  return list.finish();
}

Body topics_body(const DispatchContext& ctx, TopicsRequest req) {
  const Serial64 serial = Serial64::from_u64(req.serial);
  const std::optional<bool> held = holds(ctx, serial);
  if (!held) return std::nullopt;
  if (!*held) return encoded(GetTopicsEndpoint::Response{});
  const auto rows = ctx.devices->most_recent_topics_out_by_path_key(
      serial, std::move(req.path), req.key, clipped(ctx, req.count));
  return oldest_first_body(rows, [](const auto& row) {
    return TopicMsg{api_id(row.first.id), row.second};
  });
}

}  // namespace

namespace detail {

std::string trim_white_space_decoding(std::string_view name) {
  const auto is_space_at = [&](std::size_t at, std::size_t& next) {
    next = at;
    const std::optional<char32_t> c = fsio::utf8::decode(name, next);
    return c && u_isUWhiteSpace(static_cast<UChar32>(*c));
  };
  std::size_t begin = 0;
  for (std::size_t next; begin < name.size() && is_space_at(begin, next);) begin = next;
  // The end of the last character that is not white space.
  std::size_t end = begin;
  for (std::size_t at = begin, next; at < name.size(); at = std::max(next, at + 1)) {
    if (!is_space_at(at, next)) end = std::max(next, at + 1);
  }
  return std::string(name.substr(begin, end - begin));
}

}  // namespace detail

// Almost every name is ASCII at both ends. An ASCII byte is always a character of its own (the
// decoder never takes one into a longer sequence, valid or not), so ASCII white space at the ends
// can go byte by byte, and once both ends are ASCII and not white space the rest needs no look.
std::string trim_white_space(std::string_view name) {
  const auto is_ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  std::size_t begin = 0;
  std::size_t end = name.size();
  while (begin < end && is_ascii_space(name[begin])) ++begin;
  while (end > begin && is_ascii_space(name[end - 1])) --end;
  if (begin == end) return {};
  if (!is_ascii(name[begin]) || !is_ascii(name[end - 1])) {
    return detail::trim_white_space_decoding(name);
  }
  return std::string(name.substr(begin, end - begin));
}

rt::awaitable<void> handle_ping(DispatchContext ctx, VarHeader header, std::uint32_t value) {
  const std::vector<std::uint8_t> body = encoded(value);
  co_await reply_raw(ctx, PingEndpoint::RESP_KEY, header, body);
}

rt::awaitable<void> handle_get_devices(DispatchContext ctx, VarHeader header) {
  const std::vector<std::uint8_t> body = devices_body(ctx);
  co_await reply_raw(ctx, GetDevicesEndpoint::RESP_KEY, header, body);
}

rt::awaitable<void> handle_get_schemas(DispatchContext ctx, VarHeader header,
                                       std::uint64_t serial) {
  const Body body = schemas_body(ctx, serial);
  co_await reply_body(ctx, GetSchemasEndpoint::RESP_KEY, header, body);
}

rt::awaitable<void> handle_get_logs(DispatchContext ctx, VarHeader header, LogsRequest req) {
  const Body body = logs_body(ctx, req);
  co_await reply_body(ctx, GetLogsEndpoint::RESP_KEY, header, body);
}

rt::awaitable<void> handle_get_logs_range(DispatchContext ctx, VarHeader header,
                                          LogsRangeRequest req) {
  const Body body = logs_range_body(ctx, req);
  co_await reply_body(ctx, GetLogsRangeEndpoint::RESP_KEY, header, body);
}

rt::awaitable<void> handle_get_topics(DispatchContext ctx, VarHeader header, TopicsRequest req) {
  const Body body = topics_body(ctx, std::move(req));
  co_await reply_body(ctx, GetTopicsEndpoint::RESP_KEY, header, body);
}

}  // namespace tarnwick::api::tarnsock
