#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace trace {

// Severity of a span or event, most verbose first. The values are the level indices of stored
// trace records, so they must not be reordered.
enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level) noexcept;

enum class CallsiteKind : uint8_t { Event, Span };

// The static description of one callsite, built at compile time by the macros of trace.h.
struct Metadata {
  std::string_view name;    // a span's name; "event <file>:<line>" for an event
  std::string_view target;  // the module path of the emitting code, e.g. "tarnwick::stopper"
  Level level;
  std::string_view module_path;
  std::string_view file;
  uint32_t line;
  std::span<const std::string_view> fields;  // every declared field name, in declaration order
  CallsiteKind kind;

  constexpr bool is_span() const noexcept { return kind == CallsiteKind::Span; }
  constexpr bool is_event() const noexcept { return kind == CallsiteKind::Event; }
};

}  // namespace trace
