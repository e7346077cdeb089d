/*
 * Parses a comma-separated directive string into a list sorted by target length and answers from
 * it which callsites pass. parse() does the text work once, so level_for() can return the first
 * match, and enabled() compares the callsite's level with that answer. Greater Level values are
 * more severe, so letting a level through means comparing with >=, and the most verbose level is
 * the smallest one.
 */
#include "trace/filter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace trace {

namespace {

std::string_view trim(std::string_view s) {
  // The cast matters because isspace() and tolower() are undefined for negative char values.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The four-iterator form returns false for different lengths, so a prefix such as "warn" does
  // not equal "warning".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Keeps "off" (valid, no level) apart from unknown text (not valid), since both leave level empty.
struct ParsedLevel {
  bool valid = false;
  std::optional<Level> level;  // nullopt: off
};

ParsedLevel parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> LEVELS[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : LEVELS) {
    if (equals_ignoring_case(text, name)) return {true, level};
  }
  return {equals_ignoring_case(text, "off"), std::nullopt};
}

// The caller has already trimmed the target, so whitespace found here is inside it, as in "tar
// wick".
bool valid_target(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  });
}

bool matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  // What follows the prefix must be "::", so "tarnwick" takes "tarnwick::stopper" but not
  // "tarnwick_api".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

LevelFilter LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);

    const size_t equals = directive.find('=');
    // Stays empty for a bare level, which matches any target and sorts last.
    std::string_view target;
    std::string_view level_text = directive;
    if (equals != std::string_view::npos) {
      target = trim(directive.substr(0, equals));
      // Split at the first "=", so "a=b=c" leaves "b=c" here, which is no level and gets skipped.
      level_text = trim(directive.substr(equals + 1));
      if (!valid_target(target)) continue;
    }
    const ParsedLevel parsed = parse_level(level_text);
    if (!parsed.valid) continue;
    filter.directives_.push_back({std::string(target), parsed.level});
  }
  // Longest target first; stable, then reversed within equal lengths so the last given wins.
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LevelFilter LevelFilter::from_env(const char* variable) {
  const char* value = std::getenv(variable);
  return parse(value != nullptr ? value : "");
}

std::optional<Level> LevelFilter::level_for(std::string_view target) const noexcept {
  for (const Directive& directive : directives_) {
    if (matches(directive.target, target)) return directive.level;
  }
  return Level::Error;
}

bool LevelFilter::enabled(const Metadata& metadata) const {
  const std::optional<Level> level = level_for(metadata.target);
  // An off directive blocks even Error.
  return level && metadata.level >= *level;
}

std::optional<Level> LevelFilter::max_level() const {
  // Without a bare level, unmatched targets fall back to Error, so the maximum starts there
  // instead of at nothing.
  const bool has_bare = std::any_of(directives_.begin(), directives_.end(),
                                    [](const Directive& d) { return d.target.empty(); });
  std::optional<Level> max = has_bare ? std::nullopt : std::optional(Level::Error);
  for (const Directive& directive : directives_) {
    // Overridden directives count too: "info,warn" yields Info although warn wins for any target.
    // The result is an upper bound.
    if (directive.level && (!max || *directive.level < *max)) max = directive.level;
  }
  return max;
}

}  // namespace trace
