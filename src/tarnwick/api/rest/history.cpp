#include "tarnwick/api/rest/history.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "icd/rest.h"
#include "rt/task.h"
#include "tarnwick/api/rest/query.h"
#include "tarnwick/state/devices.h"
#include "velloc_dyn/de.h"

namespace tarnwick::api::rest {
namespace {

namespace icd = tarnwick_api_icd::rest;
using state::Serial64;

std::size_t rows_to_read(std::uint32_t count) {
  return std::min<std::size_t>(count, HISTORY_MAX_ROWS);
}

// What a request reads, once its checks have passed: the count it asked for and the read that
// makes its reply body.
struct Read {
  std::uint32_t count;
  std::function<std::string()> body;
};

// Checks and read are plain functions and the coroutine below only waits: GCC 12 may destroy
// temporaries of a coroutine twice (conditional expressions, suspending full expressions).
rt::awaitable<HandlerResult> answer(std::shared_ptr<const Context> ctx,
                                    std::expected<Read, HandlerError> read) {
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::string body;
  if (read->count > HISTORY_INLINE_ROWS) {
    auto job = rt::spawn_blocking(std::move(read->body));
    body = co_await job.join();
  } else {
    body = read->body();
  }
  co_return ctx->maybe_decors_resp(std::move(body));
}

// Items given nearest first, kept while they fit, joined into an array in the reverse order.
class ReversedArray {
 public:
  explicit ReversedArray(std::size_t max_body) : budget_(max_body) {}

  // False once the item does not fit; nothing more is taken then.
  template <class T>
  bool add(const T& item) {
    std::string text;
    icd::append_json(text, item);
    const std::size_t need = text.size() + 1;  // with its comma or bracket
    if (full_ || used_ + need > budget_) {
      full_ = true;
      return false;
    }
    used_ += need;
    items_.push_back(std::move(text));
    return true;
  }

  std::string finish() && {
    std::string out;
    out.reserve(used_ + 2);
    out.push_back('[');
    for (std::size_t i = items_.size(); i-- > 0;) {
      out += items_[i];
      if (i != 0) out.push_back(',');
    }
    out.push_back(']');
    return out;
  }

 private:
  std::size_t budget_;
  std::size_t used_ = 1;
  bool full_ = false;
  std::vector<std::string> items_;
};

// The anchor of an After range, one below the given one: the registry's After leaves the anchor
// out, and a line whose id is the anchor belongs in the reply. An all-zero anchor stays as it is.
velloc::Uuid one_below(velloc::Uuid id) {
  for (std::size_t i = id.bytes.size(); i-- > 0;) {
    if (id.bytes[i]-- != 0) return id;
  }
  return velloc::Uuid{};
}

std::string topics_json(const std::vector<std::pair<state::TopicKey, state::Bytes>>& rows,
                        const std::vector<velloc_rpc::host_client::TopicReport>& topics_out,
                        const std::string& path, const velloc_schema::key::Key& key,
                        std::size_t max_body) {
  ReversedArray out(max_body);
  for (const auto& [topic_key, body] : rows) {
    const velloc_rpc::host_client::TopicReport* entry = nullptr;
    for (const auto& t : topics_out) {
      if (t.path == path && t.key == key) {
        entry = &t;
        break;
      }
    }
    if (!entry) continue;
    auto decoded = velloc_dyn::de::de_named_type(entry->ty, body);
    if (!decoded) continue;
    if (!out.add(icd::TopicMsg{topic_key.id, decoded->first})) break;
  }
  return std::move(out).finish();
}

}  // namespace

std::string logs_json(const std::vector<std::pair<state::LogKey, std::string>>& rows,
                      std::size_t max_body) {
  ReversedArray out(max_body);
  for (const auto& [key, line] : rows) {
    if (!out.add(icd::Log{key.id, line})) break;
  }
  return std::move(out).finish();
}

namespace {

// The query read into its record, then the device looked up: every history request checks in
// this order, so a bad query is answered whatever the device id.
template <class Request>
struct Checked {
  Request req;
  Serial64 serial;
  state::DeviceState device;
};

template <class Request>
std::expected<Checked<Request>, HandlerError> checked(
    const Context& ctx, const Params& params,
    std::expected<Request, std::string> (*read)(std::string_view)) {
  auto req = read(params.query);
  if (!req) return std::unexpected(query_error(req.error()));
  auto device = check_device(ctx, params.devid);
  if (!device) return std::unexpected(std::move(device.error()));
  return Checked<Request>{std::move(*req), device->first, std::move(device->second)};
}

std::expected<Read, HandlerError> logs_read(const std::shared_ptr<const Context>& ctx,
                                            const Params& params) {
  auto req = checked(*ctx, params, read_log_request);
  if (!req) return std::unexpected(std::move(req.error()));
  const Serial64 serial = req->serial;
  const std::size_t rows = rows_to_read(req->req.count);
  return Read{req->req.count, [ctx, serial, rows] {
                return logs_json(ctx->devices->most_recent_logs(serial, rows), HISTORY_MAX_BODY);
              }};
}

std::expected<Read, HandlerError> logs_range_read(const std::shared_ptr<const Context>& ctx,
                                                  const Params& params) {
  auto checked_req = checked(*ctx, params, read_log_range_request);
  if (!checked_req) return std::unexpected(std::move(checked_req.error()));
  const auto& req = checked_req->req;
  if (req.uuid && req.unix_ms_ts) {
    return std::unexpected(ctx->bail("must provide ONLY ONE of 'uuid' or 'unix_ms_ts'"));
  }
  if (!req.uuid && !req.unix_ms_ts) {
    return std::unexpected(ctx->bail("must provide 'uuid' or 'unix_ms_ts'"));
  }
  state::LogAnchor anchor =
      req.uuid ? state::LogAnchor{*req.uuid} : state::LogAnchor{state::UnixMsTs{*req.unix_ms_ts}};
  const bool before = req.direction == icd::Direction::Before;
  if (!before) anchor = one_below(state::anchor_bound(anchor));
  const auto direction = before ? state::Direction::Before : state::Direction::After;
  const Serial64 serial = checked_req->serial;
  const std::size_t rows = rows_to_read(req.count);
  return Read{req.count, [ctx, serial, anchor, direction, rows] {
                return logs_json(ctx->devices->anchored_logs(serial, anchor, direction, rows),
                                 HISTORY_MAX_BODY);
              }};
}

std::expected<Read, HandlerError> topics_read(const std::shared_ptr<const Context>& ctx,
                                              const Params& params) {
  auto req = checked(*ctx, params, read_topic_request);
  if (!req) return std::unexpected(std::move(req.error()));
  auto key = icd::foreign::parse(icd::foreign::Key{req->req.key});
  if (!key) return std::unexpected(ctx->bail("Invalid Key"));
  const Serial64 serial = req->serial;
  const std::size_t rows = rows_to_read(req->req.count);
  // The report of the device as it was looked up, whatever is stored while the request runs.
  auto topics_out = std::make_shared<const std::vector<velloc_rpc::host_client::TopicReport>>(
      std::move(req->device.schema.topics_out));
  return Read{req->req.count,
              [ctx, serial, path = std::move(req->req.path), key = *key, topics_out, rows] {
                return topics_json(
                    ctx->devices->most_recent_topics_out_by_path_key(serial, path, key, rows),
                    *topics_out, path, key, HISTORY_MAX_BODY);
              }};
}

}  // namespace

rt::awaitable<HandlerResult> handle_get_logs(std::shared_ptr<const Context> ctx, Params params) {
  auto read = logs_read(ctx, params);
  return answer(std::move(ctx), std::move(read));
}

rt::awaitable<HandlerResult> handle_get_logs_range(std::shared_ptr<const Context> ctx,
                                                   Params params) {
  auto read = logs_range_read(ctx, params);
  return answer(std::move(ctx), std::move(read));
}

rt::awaitable<HandlerResult> handle_get_topics(std::shared_ptr<const Context> ctx, Params params) {
  auto read = topics_read(ctx, params);
  return answer(std::move(ctx), std::move(read));
}

}  // namespace tarnwick::api::rest
