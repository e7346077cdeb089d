#pragma once
// The history endpoints: a device's stored log lines (the newest, or a range beside an anchor) and
// the stored messages of one of its topics, decoded to JSON by the topic's stored schema.
//
//   GET /api/devices/{devid}/logs?count=N
//   GET /api/devices/{devid}/logs/range?uuid=…|unix_ms_ts=…&direction=Before|After&count=N
//   GET /api/devices/{devid}/topics?path=…&key=…&count=N
//
// Counts come from clients and reach 2^32-1, so a reply is bounded twice: the registry is asked
// for at most HISTORY_MAX_ROWS rows, and the reply keeps the items nearest to the newest line (or
// the anchor) while its body stays within HISTORY_MAX_BODY. A count above HISTORY_INLINE_ROWS is
// read and written on the blocking pool, so a large request never holds a worker thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "icd/rest_history.h"
#include "rt/awaitable.h"
#include "tarnwick/api/rest/router.h"
#include "tarnwick/state/state_types.h"

namespace tarnwick::api::rest {

// 64 Ki rows of at most one device frame each bound what one request reads; 16 MiB of JSON is far
// beyond what a client asks for at once and small beside the machine's memory even with every
// connection of an instance asking at once.
inline constexpr std::size_t HISTORY_MAX_ROWS = 65'536;
inline constexpr std::size_t HISTORY_MAX_BODY = 16 * 1024 * 1024;
inline constexpr std::size_t HISTORY_INLINE_ROWS = 256;

rt::awaitable<HandlerResult> handle_get_logs(std::shared_ptr<const Context> ctx, Params params);
rt::awaitable<HandlerResult> handle_get_logs_range(std::shared_ptr<const Context> ctx,
                                                   Params params);
rt::awaitable<HandlerResult> handle_get_topics(std::shared_ptr<const Context> ctx, Params params);

// The JSON array of log rows given nearest first (newest, or nearest the anchor), written in the
// reverse order and holding only the nearest rows that fit in `max_body` bytes.
std::string logs_json(const std::vector<std::pair<state::state_types::LogKey, std::string>>& rows,
                      std::size_t max_body);

}  // namespace tarnwick::api::rest
