/*
 * Ends the process through std::_Exit, so no destructors or exit handlers run.
 */
#include "tundle/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace tundle {

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "tundle: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace tundle
