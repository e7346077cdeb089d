// The TRACING view: the service's own newest trace events, one line each, with a date line before
// the first event of every local day.

#include <array>
#include <charconv>
#include <cmath>

#include "tarnwick/ui/format.h"
#include "tarnwick/ui/normal_window.h"

namespace tarnwick::ui::normal_window {

namespace {

constexpr std::array<std::string_view, 5> LEVEL_NAMES = {"Trace", "Debug", "Info", "Warn", "Error"};

// Plain decimal, never an exponent: the shortest digits that read back as the same number.
std::string decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A field value: text between single quotes, numbers and booleans plain.
std::string value_text(const tracing::TraceValue& value, bool quote_text) {
  switch (value.kind()) {
    case tracing::TraceValue::Debug:
    case tracing::TraceValue::Str: {
      const std::string& text = value.kind() == tracing::TraceValue::Debug
                                    ? std::get<tracing::TraceValue::Debug>(value)
                                    : std::get<tracing::TraceValue::Str>(value);
      return quote_text ? "'" + text + "'" : text;
    }
    case tracing::TraceValue::F64:
      return decimal(std::get<double>(value));
    case tracing::TraceValue::I64:
      return std::to_string(std::get<std::int64_t>(value));
    case tracing::TraceValue::U64:
      return std::to_string(std::get<std::uint64_t>(value));
    default:
      return std::get<bool>(value) ? "true" : "false";
  }
}

}  // namespace

std::string trace_line(const LocalDateTime& time, const tracing::TraceEvent& event) {
  std::string line = time_of_day(time);
  line += " [";
  line += LEVEL_NAMES[static_cast<std::size_t>(event.metadata.level) % LEVEL_NAMES.size()];
  line += "]: ";
  if (event.metadata.file) {
    line += *event.metadata.file;
    if (event.metadata.line) line += ":" + std::to_string(*event.metadata.line);
    line += ' ';
  }
  if (auto message = event.fields.find("message"); message != event.fields.end()) {
    // A message that is a number or a boolean is shown as it would be printed, quoted like text.
    line += "'" + value_text(message->second, false) + "' ";
  }
  bool others = false;
  for (const auto& [name, value] : event.fields) {
    if (name == "message") continue;
    if (!others) line += "{ ";
    others = true;
    line += name + ": " + value_text(value, true) + ", ";
  }
  if (others) line += "}";
  return line;
}

std::vector<std::string> trace_lines(
    const std::vector<std::pair<velloc::Uuid, tracing::TraceEvent>>& newest_first) {
  std::vector<std::string> lines;
  std::string last_date;
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    const LocalDateTime time = id_to_time(it->first);
    std::string date = local_date(time);
    if (date != last_date) {
      lines.push_back("=== " + date + " ===");
      last_date = std::move(date);
    }
    lines.push_back(trace_line(time, it->second));
  }
  return lines;
}

void NormalWindow::render_traces(Buffer& buf, const Rect& area) const {
  if (area.height == 0) return;
  std::vector<ListItem> items;
  for (const std::string& line : trace_lines(devices->most_recent_traces(area.height))) {
    items.push_back(ListItem::from_text(line));
  }
  draw_plain_list(buf, area, items);
}

}  // namespace tarnwick::ui::normal_window
