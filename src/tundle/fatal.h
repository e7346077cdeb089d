#pragma once

#include <string_view>

namespace tundle {

// A broken invariant of the database: prints the message to standard error and ends the
// process with status 101.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace tundle
