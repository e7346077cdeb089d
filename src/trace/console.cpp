#include "trace/console.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace trace {

namespace {

constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

// A span's recorded fields as the console shows them inside its braces.
struct SpanFields final : SpanExtension {
  std::string text;
};

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return RESET;
}

std::string_view padded_level_name(Level level) {
  static constexpr std::string_view NAMES[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  return NAMES[static_cast<size_t>(level)];
}

class Line {
 public:
  explicit Line(bool colour) : colour_(colour) {}

  void text(std::string_view s) { buffer_.append(s); }
  void styled(std::string_view style, std::string_view s) {
    if (colour_) buffer_.append(style);
    buffer_.append(s);
    if (colour_) buffer_.append(RESET);
  }
  void time(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(now);
    const auto day = floor<days>(micros);
    const year_month_day date(day);
    const hh_mm_ss clock(micros - day);
    if (colour_) buffer_.append(DIM);
    fmt::format_to(fmt::appender(buffer_), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), clock.hours().count(),
                   clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
    if (colour_) buffer_.append(RESET);
  }
  // Fields separated by spaces: the message bare, others as name=value.
  void fields(Fields fields, bool first) {
    for (const Field& field : fields) {
      if (!first) buffer_.push_back(' ');
      first = false;
      if (field.name != "message") {
        styled(ITALIC, field.name);
        styled(DIM, "=");
      }
      if (field.value.kind() == Value::Kind::Str && field.name != "message") {
        fmt::format_to(fmt::appender(buffer_), "{:?}", field.value.as_str());
      } else {
        field.value.write(fmt::appender(buffer_));
      }
    }
  }
  std::string_view view() const { return {buffer_.data(), buffer_.size()}; }
  std::string str() const { return fmt::to_string(buffer_); }

 private:
  bool colour_;
  fmt::memory_buffer buffer_;
};

// The span's ancestors that this layer sees, outermost first, then the span.
void write_scope(Line& line, SpanRef span, const Context& ctx) {
  if (const std::optional<SpanRef> parent = ctx.visible(span.parent())) {
    write_scope(line, *parent, ctx);
  }
  line.styled(BOLD, span.metadata().name);
  Extensions extensions = ctx.extensions(span);
  if (const SpanFields* fields = extensions.get<SpanFields>()) {
    line.styled(BOLD, "{");
    line.text(fields->text);
    line.styled(BOLD, "}");
  }
  line.styled(DIM, ":");
}

}  // namespace

ConsoleOptions ConsoleOptions::from_env() {
  const char* no_colour = std::getenv("NO_COLOR");
  ConsoleOptions options;
  options.colour = no_colour == nullptr || *no_colour == '\0';
  return options;
}

ConsoleLayer::ConsoleLayer(std::ostream& out, ConsoleOptions options)
    : out_(out), options_(std::move(options)) {}

void ConsoleLayer::on_new_span(const Attributes& attributes, SpanRef span, Context ctx) {
  if (attributes.values.empty()) return;
  Line line(options_.colour);
  line.fields(attributes.values, true);
  auto fields = std::make_unique<SpanFields>();
  fields->text = line.str();
  ctx.extensions(span).set(std::move(fields));
}

void ConsoleLayer::on_record(SpanRef span, Fields values, Context ctx) {
  if (values.empty()) return;
  Line line(options_.colour);
  line.fields(values, true);
  Extensions extensions = ctx.extensions(span);
  if (SpanFields* fields = extensions.get<SpanFields>()) {
    fields->text += ' ';
    fields->text += line.view();
  } else {
    auto created = std::make_unique<SpanFields>();
    created->text = line.str();
    extensions.set(std::move(created));
  }
}

void ConsoleLayer::on_event(const Event& event, Context ctx) {
  const Level level = event.metadata.level;
  Line line(options_.colour);
  line.time(options_.clock());
  line.text(" ");
  line.styled(level_colour(level), padded_level_name(level));
  line.text(" ");
  if (const std::optional<SpanRef> parent = ctx.event_parent(event)) {
    write_scope(line, *parent, ctx);
    line.text(" ");
  }
  line.styled(DIM, event.metadata.target);
  line.styled(DIM, ":");
  if (!event.values.empty()) {
    line.text(" ");
    line.fields(event.values, true);
  }
  line.text("\n");
  const std::string_view text = line.view();
  std::lock_guard lock(out_mutex_);
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
}

}  // namespace trace
