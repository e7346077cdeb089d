#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tarnwick {

// A path as operators see it in messages: in double quotes, with quotes, backslashes and control
// characters escaped and bytes that are not UTF-8 shown as \xNN, so every path prints on one line.
std::string debug_path(const std::filesystem::path& path);

// An operating-system error with its number, e.g. "No such file or directory (os error 2)".
std::string debug_os_error(std::error_code error);

}  // namespace tarnwick
