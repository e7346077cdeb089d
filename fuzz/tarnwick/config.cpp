// TOML text in, the validated configuration or an error out; errors are printable.
#include <string>

#include "tarnwick/config/file.h"
#include "tarnwick/config/service_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tarnwick::config::file::read_config(text);
  if (!config) {
    (void)tarnwick::config::file::format_error(config.error());
    return 0;
  }
  auto resolved = tarnwick::config::resolve(*config);
  if (resolved) {
    // The same document resolves to the same configuration.
    auto again = tarnwick::config::file::read_config(text);
    if (!again) __builtin_trap();
    auto resolved_again = tarnwick::config::resolve(*again);
    if (!resolved_again || !(*resolved_again == *resolved)) __builtin_trap();
  }
  return 0;
}
