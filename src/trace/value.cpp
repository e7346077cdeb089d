/*
 * Turns a field value into text. The kind tag selects which union member is read, and to_string
 * collects what write appends, so both give the same text.
 */
#include "trace/value.h"

#include <fmt/format.h>

#include <algorithm>

namespace trace {

// An empty Value's kind, 0xff, matches no case, so nothing is appended. A Debug value calls
// through its pointer here, so the object must still be alive.
void Value::write(fmt::appender out) const {
  switch (kind_) {
    case Kind::Debug:
      debug_.write(debug_.object, out);
      break;
    case Kind::Str:
      std::copy(str_.begin(), str_.end(), out);
      break;
    case Kind::F64:
      fmt::format_to(out, "{}", f64_);
      break;
    case Kind::I64:
      fmt::format_to(out, "{}", i64_);
      break;
    case Kind::U64:
      fmt::format_to(out, "{}", u64_);
      break;
    case Kind::Bool:
      fmt::format_to(out, "{}", bool_);
      break;
  }
}

std::string Value::to_string() const {
  fmt::memory_buffer buffer;
  write(fmt::appender(buffer));
  return fmt::to_string(buffer);
}

namespace detail {

void write_error_code(const void* object, fmt::appender out) {
  const std::string message = static_cast<const std::error_code*>(object)->message();
  std::copy(message.begin(), message.end(), out);
}

}  // namespace detail

}  // namespace trace
