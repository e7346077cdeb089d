/*
 * Prints one line and exits at once, running no destructors or exit handlers.
 */
#include "brindle/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace brindle {

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "brindle: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace brindle
