/*
 * Builds each console line completely in a local buffer before handing it on, so lines from
 * different threads do not mix. A span's fields are formatted when they arrive and kept as text in
 * the span's extensions; an event then walks its chain of visible spans and pastes those texts in.
 * The finished line goes to the ConsoleOutput queue if there is one, otherwise to the stream under
 * a mutex. The notice of dropped lines is built by the same Line class and so has the same format.
 */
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
  // Holds the style codes as well when colour is on, so it is pasted unchanged.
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
  // Indexed by the level's numeric value, so the order here must follow the enumerators.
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
    // RESET ends every style at once, so styled pieces cannot be nested. That is why write_scope
    // styles the two braces separately and leaves the already styled fields between them alone.
    if (colour_) buffer_.append(RESET);
  }
  // YYYY-MM-DDTHH:MM:SS.ffffffZ in UTC.
  void time(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Rounds down even before 1970, so the time of day below is never negative, as digits()
    // requires.
    const auto micros = floor<microseconds>(now);
    const auto day = floor<days>(micros);
    const year_month_day date(day);
    const hh_mm_ss clock(micros - day);
    // A template whose punctuation stays in place while digits() overwrites the zeros at fixed
    // offsets; 42 microseconds become "000042" at offset 20.
    char text[] = "0000-00-00T00:00:00.000000Z";
    digits(text, 4, static_cast<int>(date.year()));
    digits(text + 5, 2, static_cast<unsigned>(date.month()));
    digits(text + 8, 2, static_cast<unsigned>(date.day()));
    digits(text + 11, 2, clock.hours().count());
    digits(text + 14, 2, clock.minutes().count());
    digits(text + 17, 2, clock.seconds().count());
    digits(text + 20, 6, clock.subseconds().count());
    styled(DIM, std::string_view(text, sizeof text - 1));
  }
  // Fields separated by spaces: the message bare, others as name=value.
  void fields(Fields fields, bool first) {
    for (const Field& field : fields) {
      // The caller passes true for `first` to get no leading space.
      if (!first) buffer_.push_back(' ');
      first = false;
      if (field.name != "message") {
        styled(ITALIC, field.name);
        styled(DIM, "=");
      }
      if (field.value.kind() != Value::Kind::Str) {
        field.value.write(fmt::appender(buffer_));
      } else if (field.name == "message") {
        buffer_.append(field.value.as_str());
      } else {
        // Quotes and escapes the string, so a line feed inside it appears as \n and does not split
        // the line.
        fmt::format_to(fmt::appender(buffer_), "{:?}", field.value.as_str());
      }
    }
  }
  // The target and its colon.
  void target(std::string_view name) {
    styled(DIM, name);
    styled(DIM, ":");
  }
  // Valid only until the next append or the end of this Line.
  std::string_view view() const { return {buffer_.data(), buffer_.size()}; }
  std::string str() const { return fmt::to_string(buffer_); }

 private:
  // The last `width` decimal digits of a non-negative number, zero-padded.
  static void digits(char* out, int width, long long value) {
    // Fills from the right: 42 with width 6 writes 2, 4 and then four zeros. Higher digits that do
    // not fit are left out.
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  }

  bool colour_;
  fmt::memory_buffer buffer_;
};

// The span's ancestors that this layer sees, outermost first, then the span.
void write_scope(Line& line, SpanRef span, const Context& ctx) {
  // Recursing before writing anything puts the outermost span first; ancestors hidden from this
  // layer are skipped.
  if (const std::optional<SpanRef> parent = ctx.visible(span.parent())) {
    write_scope(line, *parent, ctx);
  }
  line.styled(BOLD, span.metadata().name);
  // Keeps the span's extensions locked until the return. The ancestors are already written by
  // then, so this function holds one span's lock at a time.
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

// Keeps only the stream's address, so the stream must outlive the layer.
ConsoleLayer::ConsoleLayer(std::ostream& out, ConsoleOptions options)
    : stream_(&out), options_(std::move(options)) {}

ConsoleLayer::ConsoleLayer(std::shared_ptr<ConsoleOutput> out, ConsoleOptions options)
    : output_(std::move(out)), options_(std::move(options)) {}

void ConsoleLayer::on_new_span(const Attributes& attributes, SpanRef span, Context ctx) {
  // Without stored fields, write_scope leaves out the braces.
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
  // The lock is held from the lookup to the change, so concurrent records on one span cannot
  // overwrite each other's text.
  Extensions extensions = ctx.extensions(span);
  if (SpanFields* fields = extensions.get<SpanFields>()) {
    // Later values are appended, not substituted: lost=3 followed by lost=4 shows as "lost=3
    // lost=4".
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
  line.target(event.metadata.target);
  if (!event.values.empty()) {
    line.text(" ");
    line.fields(event.values, true);
  }
  line.text("\n");
  const std::string_view text = line.view();
  // The result can be ignored because push() itself counts a dropped line for the later notice.
  if (output_) {
    (void)output_->push(text);
    return;
  }
  // Taken only now, so threads format in parallel and wait for each other only to write.
  std::lock_guard lock(out_mutex_);
  stream_->write(text.data(), static_cast<std::streamsize>(text.size()));
  stream_->flush();
}

std::string console_drop_notice(std::uint64_t dropped, const ConsoleOptions& options) {
  Line line(options.colour);
  line.time(options.clock());
  line.text(" ");
  line.styled(level_colour(Level::Warn), padded_level_name(Level::Warn));
  line.text(" ");
  line.target("tarnwick::console");
  line.text(" ");
  const Field fields[] = {
      {"message", Value::str("Console lines dropped: standard output did not take them")},
      {"dropped", Value::u64(dropped)}};
  line.fields(fields, true);
  // The writer thread sends the notice as it is, so it must carry its own line feed.
  line.text("\n");
  return line.str();
}

}  // namespace trace
