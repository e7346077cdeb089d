#pragma once
// Option checks for the benchmark programs. A benchmark runs for minutes and may remove what it
// made: a typo or `--help` must stop it before it starts, and a folder named on its command line is
// where it makes a folder of its own, never a folder it may remove.

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

// Says why and the usage on standard error, and ends the process with status 2.
[[noreturn]] inline void bad_usage(const char* usage, const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), usage);
  std::exit(2);
}

// A whole positive number, or a usage error naming `flag`.
inline std::uint64_t positive_option(const char* usage, std::string_view flag,
                                     std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    bad_usage(usage, std::string(flag) + " takes a positive whole number, not \"" +
                         std::string(text) + "\"");
  }
  return n;
}

// `name`.<pid> inside `parent` (the working folder when empty): the folder a benchmark makes and
// removes at its end.
inline std::filesystem::path own_folder(const std::filesystem::path& parent,
                                        std::string_view name) {
  return (parent.empty() ? std::filesystem::current_path() : parent) /
         (std::string(name) + "." + std::to_string(::getpid()));
}

}  // namespace testkit
