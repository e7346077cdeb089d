#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trace/layer.h"

namespace trace {

// A level filter made of directives, read from the environment variable TARNWICK_LOG.
//
// Syntax: directives separated by commas; spaces around a directive are ignored.
//   LEVEL          the level for every target
//   TARGET=LEVEL   the level for TARGET and the targets below it: "tarnwick" matches "tarnwick"
//                  and "tarnwick::stopper", not "tarnwick_api"
// LEVEL is one of error, warn, info, debug, trace (each also lets the more severe levels through)
// or off, in any letter case. A target is a non-empty module path without spaces.
//
// A callsite takes the level of the most specific directive that matches its target: the longest
// matching target, then a bare level; among equal ones the last given. A target that no directive
// matches, and every target when there is no bare level, falls back to error. Directives that do
// not parse (an unknown level, an empty target, a second "=") are skipped. So an unset or empty
// variable, or one with no usable directive, lets only ERROR events through.
//
// Examples: "info"; "warn,tarnwick=debug"; "tarnwick::state=trace,velloc_rpc=off".
class LevelFilter final : public Filter {
 public:
  static constexpr const char* ENV_VAR = "TARNWICK_LOG";

  static LevelFilter parse(std::string_view directives);
  static LevelFilter from_env(const char* variable = ENV_VAR);

  // The most verbose level let through for the target; nullopt when none is.
  std::optional<Level> level_for(std::string_view target) const noexcept;

  bool enabled(const Metadata& metadata) const override;
  std::optional<Level> max_level() const override;

 private:
  struct Directive {
    std::string target;          // empty for a bare level
    std::optional<Level> level;  // nullopt: off
  };

  // Most specific first.
  std::vector<Directive> directives_;
};

}  // namespace trace
