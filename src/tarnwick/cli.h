#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tarnwick::cli {

// The parsed command line.
struct Cli {
  std::optional<std::uint8_t> simulator_devices;     // absent: no simulated devices
  std::optional<std::uint8_t> interface_testers;     // absent: no interface testers
  bool headless = false;                             // no terminal UI; trace events on stdout
  std::optional<std::filesystem::path> config_path;  // absent: the data directory's file

  bool operator==(const Cli&) const = default;
};

// Parsing ended the run instead of producing a Cli: help or version (status 0, text for standard
// output) or a usage error (status EXIT_USAGE, text for standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;

  bool operator==(const ParseExit&) const = default;
};

// Parses the arguments after the program name. SIM_DEVICES and INTERFACE_TEST_DEVICES are read
// from the environment for counts that the arguments do not give; a set but empty variable counts
// as unset. "--name=" gives the option an empty value (a usage error), never the next argument.
std::expected<Cli, ParseExit> parse(std::span<const std::string> args);

// Parses the process's command line; prints help, version or the usage error and ends the
// process when parsing does not produce a Cli.
Cli parse_or_exit(int argc, const char* const* argv);

}  // namespace tarnwick::cli
