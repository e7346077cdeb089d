#pragma once

#include <string_view>

namespace brindle {

// A broken invariant of the value log: prints the message to standard error and ends the process
// with status 101.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace brindle
