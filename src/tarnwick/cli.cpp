#include "tarnwick/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <vector>

#include "tarnwick/fatal.h"
#include "tarnwick/version.h"

namespace tarnwick::cli {
namespace {

constexpr const char* COUNT_HELP = "How many virtual simulator devices to spawn. Defaults to zero";

// A count is a decimal integer from 0 to 255 with an optional sign and any number of leading
// zeros. Unlike the parser's own integer reading, "010" is ten and "0x10" is refused.
std::optional<std::uint8_t> parse_count(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000u);
  }
  if (value > 255 || (negative && value != 0)) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

CLI::Option* add_count(CLI::App& app, const char* name, const char* value_name, const char* env,
                       std::string& into) {
  return app.add_option(name, into, COUNT_HELP)
      ->type_name(value_name)
      ->envname(env)
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (parse_count(value)) return {};
            if (value.empty()) return "the value is empty: give a decimal integer from 0 to 255";
            return "'" + value + "' is not a decimal integer from 0 to 255";
          },
          "", "count"));
}

bool takes_value(std::string_view arg) {
  return arg == "--simulator-devices" || arg == "--interface-testers" || arg == "--config-path";
}

// "--name=" with nothing after the '=' is an empty value, but the parser would take the next
// argument for it ("--config-path= --headless" would read the file "--headless"). Written as
// "--name ''" instead, the empty value meets the option's own check. Walks the arguments the way
// the parser does: an option that takes a value consumes the next argument whatever it looks
// like, and "--" ends the options.
std::vector<std::string> empty_values_spelt_out(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (arg.ends_with('=') && takes_value(std::string_view(arg).substr(0, arg.size() - 1))) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(arg);
    if (takes_value(arg) && i + 1 < args.size()) out.push_back(args[++i]);
  }
  return out;
}

// The parser lets any flag take a value ("--headless=false" would even mean true); ours take
// none. Walks the arguments as above.
std::optional<std::string> flag_given_a_value(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (takes_value(arg)) {
      ++i;
    } else if (arg.starts_with("--headless=")) {
      return "--headless takes no value, but was given '" + arg.substr(11) + "'";
    }
  }
  return std::nullopt;
}

ParseExit usage_error(const std::string& message) {
  return ParseExit{EXIT_USAGE, {}, message + "\nRun with --help for more information.\n"};
}

}  // namespace

std::expected<Cli, ParseExit> parse(std::span<const std::string> given) {
  const std::vector<std::string> args = empty_values_spelt_out(given);
  CLI::App app{"A tool for making it easy to talk to devices", "tarnwick"};
  app.set_version_flag("-V,--version", std::string("tarnwick ") + VERSION);

  std::string simulator_devices;
  std::string interface_testers;
  std::string config_path;
  Cli cli;
  CLI::Option* sim =
      add_count(app, "--simulator-devices", "SIMULATOR_DEVICES", "SIM_DEVICES", simulator_devices);
  CLI::Option* testers = add_count(app, "--interface-testers", "INTERFACE_TESTERS",
                                   "INTERFACE_TEST_DEVICES", interface_testers);
  app.add_flag("--headless", cli.headless,
               "Run the device in headless mode, instead of launching the TUI")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  CLI::Option* path = app.add_option("--config-path", config_path)
                          ->type_name("CONFIG_PATH")
                          ->check(CLI::Validator(
                              [](std::string& value) -> std::string {
                                return value.empty() ? "the path is empty" : "";
                              },
                              "", "path"));

  // The parser takes its arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(ParseExit{0, app.help(), {}});
  } catch (const CLI::CallForVersion&) {
    return std::unexpected(ParseExit{0, app.version() + "\n", {}});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(usage_error(e.what()));
  }
  // Checked after parsing so that help and version still win, as they do for every other error.
  if (auto message = flag_given_a_value(args)) return std::unexpected(usage_error(*message));

  if (*sim) cli.simulator_devices = parse_count(simulator_devices);
  if (*testers) cli.interface_testers = parse_count(interface_testers);
  if (*path) cli.config_path = config_path;
  return cli;
}

Cli parse_or_exit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse(args);
  if (parsed) return std::move(*parsed);
  std::cout << parsed.error().out;
  std::cerr << parsed.error().err;
  exit_process(parsed.error().status);
}

}  // namespace tarnwick::cli
