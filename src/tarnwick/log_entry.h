#pragma once
// One log line of a device, with the id that places it in time.

#include <fmt/format.h>

#include <string>

#include "tarnwick/state/uuid7.h"
#include "velloc/uuid.h"

namespace tarnwick {

struct LogEntry {
  std::string msg;
  velloc::Uuid id;

  // The line with a fresh id of the current time.
  static LogEntry create(std::string msg) { return LogEntry{std::move(msg), state::new_uuid_v7()}; }

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

}  // namespace tarnwick

// The debug form: LogEntry { msg: "text", id: 0190c1f2-7a3b-7c4d-8e5f-6a7b8c9d0e1f }.
template <>
struct fmt::formatter<tarnwick::LogEntry> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const tarnwick::LogEntry& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "LogEntry {{ msg: {:?}, id: {} }}", e.msg, e.id.to_string());
  }
};
