#pragma once
// The REST API's history records: the query records of the log and topic history endpoints (as the
// query reader fills them, tarnwick/api/rest/query.h) and the items of their replies.
//
//   std::string out;
//   rest::append_json(out, rest::Log{id, "line"});   // {"uuidv7":"0190…","msg":"line"}
//
// Members stay in this order: a query reader reports missing fields in it, and the writers put
// members in it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "velloc/uuid.h"

namespace tarnwick_api_icd::rest {

// Which side of an anchor a log range lies on. Texts: "Before", "After".
enum class Direction : std::uint8_t { Before = 0, After = 1 };

// The query of the newest log lines.
struct LogRequest {
  std::uint32_t count = 0;
};

// The query of a log range: exactly one of the two anchors is meant to be given (the handler
// checks).
struct LogRangeRequest {
  std::optional<velloc::Uuid> uuid;
  std::optional<std::uint64_t> unix_ms_ts;
  Direction direction = Direction::Before;
  std::uint32_t count = 0;
};

// The query of a topic's history. `key` is a schema key's text; the handler reads it.
struct TopicRequest {
  std::string path;
  std::string key;
  std::uint32_t count = 0;
};

// One stored log line.
struct Log {
  velloc::Uuid uuidv7;
  std::string msg;
};
// {"uuidv7":"<36 characters>","msg":"<line>"}
void append_json(std::string& out, const Log& log);

// One stored topic message, decoded. `msg` is written compactly.
struct TopicMsg {
  velloc::Uuid uuidv7;
  const nlohmann::json& msg;
};
void append_json(std::string& out, const TopicMsg& m);

}  // namespace tarnwick_api_icd::rest
