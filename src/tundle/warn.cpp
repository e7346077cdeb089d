/*
 * Passes the length explicitly, since a string_view need not end in a null.
 */
#include "tundle/warn.h"

#include <cstdio>

namespace tundle {

void warn(std::string_view message) {
  std::fprintf(stderr, "tundle: WARN %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace tundle
