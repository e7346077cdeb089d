/*
 * Runs parse on argument lists paired with environment settings and compares the outcome with a
 * whole Cli, or with the status and text of a ParseExit. The count options fall back on process
 * environment variables, so an Env has to exist before parse is called, or variables set in the
 * developer's shell would change the results. That environment is shared by the whole process, so
 * these tests must not run in parallel threads. Accepted input is compared field by field through
 * Cli's equality, which also catches an option that sets a field it should leave alone.
 */
#include "tarnwick/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace tarnwick::cli {
namespace {

// Sets the count variables for one case and restores the process environment afterwards.
class Env {
 public:
  explicit Env(const std::map<std::string, std::string>& values) {
    // Both variables are cleared even when the case sets just one, so a value inherited from the
    // shell cannot leak into a case that expects the other to be absent.
    for (const char* name : {"SIM_DEVICES", "INTERFACE_TEST_DEVICES"}) {
      // The value is copied into a string before unsetenv, since the pointer from getenv need not
      // stay valid once the environment changes.
      if (const char* old = ::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Env() {
    for (const char* name : {"SIM_DEVICES", "INTERFACE_TEST_DEVICES"}) {
      auto old = saved_.find(name);
      // A name missing from saved_ was unset before the case, which differs from set but empty, so
      // it is unset again rather than set to "".
      if (old == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, old->second.c_str(), 1);
      }
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Builds an expected Cli. An argument left out stays absent, so cli(0) and cli() are different
// expectations: a count of zero that was given, and no count at all.
Cli cli(std::optional<int> sim = {}, std::optional<int> testers = {}, bool headless = false,
        std::optional<std::string> path = {}) {
  Cli c;
  // The cast wraps silently: 256 would become 0, so expectations must stay within 0 to 255.
  if (sim) c.simulator_devices = static_cast<std::uint8_t>(*sim);
  if (testers) c.interface_testers = static_cast<std::uint8_t>(*testers);
  c.headless = headless;
  if (path) c.config_path = *path;
  return c;
}

struct Case {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  Cli want;
};

TEST(Cli, ParsesArgumentsAndEnvironment) {
  const Case cases[] = {
      {{}, {}, cli()},
      {{"--simulator-devices", "0"}, {}, cli(0)},
      {{"--simulator-devices=255"}, {}, cli(255)},
      {{"--interface-testers", "7"}, {}, cli({}, 7)},
      {{"--simulator-devices", "010"}, {}, cli(10)},
      {{"--simulator-devices", "+5"}, {}, cli(5)},
      {{"--simulator-devices", "0000000000000000000000042"}, {}, cli(42)},
      {{"--headless"}, {}, cli({}, {}, true)},
      {{"--config-path", "/etc/t.toml"}, {}, cli({}, {}, false, "/etc/t.toml")},
      {{"--config-path=relative/t.toml"}, {}, cli({}, {}, false, "relative/t.toml")},
      // The path's existence is not the parser's business, nor what it looks like.
      {{"--config-path", "--headless"}, {}, cli({}, {}, false, "--headless")},
      {{}, {{"SIM_DEVICES", "3"}}, cli(3)},
      {{"--simulator-devices", "5"}, {{"SIM_DEVICES", "3"}}, cli(5)},
      {{}, {{"INTERFACE_TEST_DEVICES", "9"}}, cli({}, 9)},
      {{}, {{"SIM_DEVICES", ""}}, cli()},
      // A bad variable is not read when the option is given.
      {{"--simulator-devices", "1"}, {{"SIM_DEVICES", "x"}}, cli(1)},
      {{"--headless", "--simulator-devices", "2", "--interface-testers", "4", "--config-path",
        "c.toml"},
       {},
       cli(2, 4, true, "c.toml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Scoped to one iteration: its destructor restores the environment before the next case saves
    // it, also when a failed ASSERT leaves the test early.
    Env env(c.env);
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
    EXPECT_EQ(*parsed, c.want);
  }
}

TEST(Cli, RefusesUsageErrorsWithOneStatus) {
  // The rows cover several ways to fail. "256" and the 23-digit number exceed 255, the latter
  // after parse_count caps its running value at 1000 so that it cannot overflow. "-1" is a
  // negative other than zero, and "--" turns the following "--headless" into a positional
  // argument, which the program does not take.
  const std::pair<std::vector<std::string>, std::map<std::string, std::string>> cases[] = {
      {{"--simulator-devices", "256"}, {}},
      {{"--interface-testers", "256"}, {}},
      {{"--simulator-devices", "-1"}, {}},
      {{"--interface-testers=-1"}, {}},
      {{"--simulator-devices", "x"}, {}},
      {{"--interface-testers", "x"}, {}},
      {{"--simulator-devices", "0x10"}, {}},
      {{"--simulator-devices", " 5"}, {}},
      {{"--simulator-devices", "99999999999999999999999"}, {}},
      {{"--simulator-devices"}, {}},
      {{"--simulator-devices="}, {}},
      {{"--config-path"}, {}},
      {{"--config-path="}, {}},
      {{"--config-path", ""}, {}},
      {{"--simulator-devices", "1", "--simulator-devices", "1"}, {}},
      {{"--config-path", "a", "--config-path", "b"}, {}},
      {{"--headless", "--headless"}, {}},
      {{"--headless=false"}, {}},
      {{"--headless=true"}, {}},
      {{"--headless="}, {}},
      {{"--unknown"}, {}},
      {{"-x"}, {}},
      {{"positional"}, {}},
      {{"--", "--headless"}, {}},
      {{}, {{"SIM_DEVICES", "256"}}},
      {{}, {{"SIM_DEVICES", "x"}}},
      {{}, {{"INTERFACE_TEST_DEVICES", "-1"}}},
  };
  for (const auto& [args, vars] : cases) {
    SCOPED_TRACE(testing::PrintToString(args) + testing::PrintToString(vars));
    Env env(vars);
    auto parsed = parse(args);
    ASSERT_FALSE(parsed.has_value());
    // Written as a number rather than EXIT_USAGE, so a change to the constant fails here: scripts
    // see this status.
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_TRUE(parsed.error().out.empty());
    EXPECT_NE(parsed.error().err.find("Run with --help for more information."), std::string::npos)
        << parsed.error().err;
  }
}

// "--name=" is an empty value: a usage error about that option, never the next argument taken
// for its value, whatever that argument is.
TEST(Cli, AnEmptyValueAfterTheEqualsSignIsAnErrorAboutItsOption) {
  for (const std::string option : {"--simulator-devices", "--interface-testers", "--config-path"}) {
    // Of the arguments that follow, "7" is a valid count and "x.toml" a valid path. If one were
    // swallowed as the value, parsing could succeed or complain about something else.
    for (const std::vector<std::string>& after :
         std::vector<std::vector<std::string>>{{}, {"--headless"}, {"7"}, {"x.toml"}}) {
      std::vector<std::string> args{option + "="};
      args.insert(args.end(), after.begin(), after.end());
      SCOPED_TRACE(testing::PrintToString(args));
      Env env({});
      auto parsed = parse(args);
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().status, 2);
      EXPECT_TRUE(parsed.error().err.starts_with(option + ": ")) << parsed.error().err;
      EXPECT_NE(parsed.error().err.find("empty"), std::string::npos) << parsed.error().err;
    }
  }
  // Only an option's own argument is read so: as the value of another option it is a value.
  Env env({});
  // The walk that spells out empty values copies the argument after "--config-path" unexamined, so
  // its trailing '=' is not split off. Comparing the expected with a Cli also fails when parsing
  // returned an error.
  EXPECT_EQ(parse(std::vector<std::string>{"--config-path", "--simulator-devices="}),
            cli({}, {}, false, "--simulator-devices="));
}

TEST(Cli, HelpAndVersionEndTheRunSuccessfully) {
  Env env({});
  for (const char* flag : {"-h", "--help"}) {
    auto parsed = parse(std::vector<std::string>{flag});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 0);
    const std::string& help = parsed.error().out;
    for (const char* text :
         {"A tool for making it easy to talk to devices", "tarnwick", "--simulator-devices",
          "SIMULATOR_DEVICES", "SIM_DEVICES", "--interface-testers", "INTERFACE_TESTERS",
          "INTERFACE_TEST_DEVICES", "How many virtual simulator devices to spawn. Defaults to zero",
          "--headless", "Run the device in headless mode, instead of launching the TUI",
          "--config-path", "CONFIG_PATH", "-V,--version"}) {
      EXPECT_NE(help.find(text), std::string::npos) << text;
    }
  }
  for (const char* flag : {"-V", "--version"}) {
    auto parsed = parse(std::vector<std::string>{"--headless", flag});
    ASSERT_FALSE(parsed.has_value());
    // The whole result is compared, so the version text must be changed here together with
    // VERSION.
    EXPECT_EQ(parsed.error(), (ParseExit{0, "tarnwick 0.17.0\n", ""}));
  }
}

}  // namespace
}  // namespace tarnwick::cli
