/*
 * Prints one line to stderr and leaves through _Exit, which runs no destructors or exit handlers.
 */
#include "sedgeline/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace sedgeline {

void fatal(std::string_view message) noexcept {
  // The precision bounds the read, since a string_view need not end in a null byte.
  std::fprintf(stderr, "sedgeline: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

void fatal(std::string_view step, std::string_view cause) noexcept {
  std::fprintf(stderr, "sedgeline: %.*s failed: %.*s\n", static_cast<int>(step.size()), step.data(),
               static_cast<int>(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace sedgeline
