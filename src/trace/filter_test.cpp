/*
 * Checks LevelFilter from directive text to decision. A table drives parse() and level_for()
 * through fallback, precedence and malformed input, and shorter tests cover the severity
 * comparison, the overall maximum and reading from the environment.
 */
#include "trace/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using trace::Level;
using trace::LevelFilter;

// The expected value where no level passes, as opposed to Level::Error, which is the fallback when
// no directive matches.
constexpr std::optional<Level> OFF = std::nullopt;

// One row of the table: the text to parse, the target to look up, and the level that must come
// out.
struct Case {
  const char* directives;
  const char* target;
  std::optional<Level> expected;
};

// Rows that expect Error for a target that a directive nearly names, such as "tarnwick_api", show
// that it was not matched. A row meant to show this should use a directive level other than error,
// or a match would look the same as the fallback.
TEST(LevelFilter, LevelForTarget) {
  const Case cases[] = {
      // Nothing usable: errors only.
      {"", "tarnwick", Level::Error},
      {" , ,", "tarnwick", Level::Error},
      {"bogus", "tarnwick", Level::Error},
      // Bare levels, in any case; among equals the last wins.
      {"info", "tarnwick", Level::Info},
      {"DEBUG", "velloc_rpc::host_client::util", Level::Debug},
      {"Trace", "x", Level::Trace},
      {"warn,info", "x", Level::Info},
      {"off", "tarnwick", OFF},
      // Target directives match the target and the modules below it, nothing else.
      {"tarnwick=debug", "tarnwick", Level::Debug},
      {"tarnwick=debug", "tarnwick::stopper", Level::Debug},
      {"tarnwick=debug", "tarnwick_api", Level::Error},
      {"tarnwick=debug", "tarnwic", Level::Error},
      {"tarnwick=debug", "velloc", Level::Error},
      {"tarnwick::state=debug", "tarnwick", Level::Error},
      // The most specific directive wins, whatever the order.
      {"info,tarnwick::state=trace,tarnwick=warn", "tarnwick::state::accessor", Level::Trace},
      {"info,tarnwick::state=trace,tarnwick=warn", "tarnwick::stopper", Level::Warn},
      {"info,tarnwick::state=trace,tarnwick=warn", "velloc_rpc", Level::Info},
      {"tarnwick=warn,tarnwick=debug", "tarnwick", Level::Debug},
      {"trace,velloc_rpc=off", "velloc_rpc::host_client", OFF},
      {"trace,velloc_rpc=off", "velloc", Level::Trace},
      // Spaces around a directive and around "=" are ignored.
      {" tarnwick = debug ,  warn ", "tarnwick::x", Level::Debug},
      // Unusable directives are skipped, the rest still apply.
      {"bogus,=info,tarnwick=loud,a=b=c,tar wick=info,tarnwick=,debug", "tarnwick", Level::Debug},
      {"=trace", "tarnwick", Level::Error},
      {"a=b=trace", "a", Level::Error},
  };
  for (const Case& c : cases) {
    // The streamed text names the failing row, since all rows share this line.
    EXPECT_EQ(LevelFilter::parse(c.directives).level_for(c.target), c.expected)
        << "directives \"" << c.directives << "\", target " << c.target;
  }
}

TEST(LevelFilter, EnabledComparesTheCallsiteLevel) {
  const LevelFilter filter = LevelFilter::parse("warn,tarnwick=info,velloc=off");
  // enabled() reads just the target and the level, so the other fields hold filler values.
  const auto metadata = [](std::string_view target, Level level) {
    return trace::Metadata{"e", target, level, target, "f.cpp", 1, {}, trace::CallsiteKind::Event};
  };
  // Info equals the threshold for "tarnwick" and passes; Error is more severe and passes, while
  // Debug is below it. "other" has no directive of its own and takes the bare warn.
  EXPECT_TRUE(filter.enabled(metadata("tarnwick", Level::Info)));
  EXPECT_TRUE(filter.enabled(metadata("tarnwick", Level::Error)));
  EXPECT_FALSE(filter.enabled(metadata("tarnwick", Level::Debug)));
  EXPECT_TRUE(filter.enabled(metadata("other", Level::Warn)));
  EXPECT_FALSE(filter.enabled(metadata("other", Level::Info)));
  EXPECT_FALSE(filter.enabled(metadata("velloc", Level::Error)));
}

// Empty text gives Error through the fallback for unmatched targets. A bare "off" removes that
// fallback, so it gives nothing by itself, but "off,tarnwick=debug" still gives Debug because one
// target can reach it. An off on a target never lowers the maximum, hence Warn for
// "warn,tarnwick=off".
TEST(LevelFilter, MaxLevel) {
  EXPECT_EQ(LevelFilter::parse("").max_level(), Level::Error);
  EXPECT_EQ(LevelFilter::parse("info").max_level(), Level::Info);
  EXPECT_EQ(LevelFilter::parse("tarnwick=trace").max_level(), Level::Trace);
  EXPECT_EQ(LevelFilter::parse("warn,tarnwick=off").max_level(), Level::Warn);
  EXPECT_EQ(LevelFilter::parse("off").max_level(), OFF);
  EXPECT_EQ(LevelFilter::parse("off,tarnwick=debug").max_level(), Level::Debug);
}

TEST(LevelFilter, FromEnvironment) {
  // A name of its own keeps the test independent of a TARNWICK_LOG set in the shell that runs it.
  constexpr const char* VARIABLE = "TARNWICK_LOG_FILTER_TEST";
  ::unsetenv(VARIABLE);
  // An unset variable makes getenv() return null, which is parsed as empty text.
  EXPECT_EQ(LevelFilter::from_env(VARIABLE).level_for("tarnwick"), Level::Error);
  ::setenv(VARIABLE, "tarnwick=debug", 1);
  // from_env() reads the variable on each call, so the new value takes effect at once.
  EXPECT_EQ(LevelFilter::from_env(VARIABLE).level_for("tarnwick::stopper"), Level::Debug);
  ::unsetenv(VARIABLE);
}

}  // namespace
