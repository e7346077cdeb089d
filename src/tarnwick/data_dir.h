#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick {

// The data directory for the given values of HOME and XDG_DATA_HOME (nullopt when unset):
// "<base>/tarnwick", where base is XDG_DATA_HOME when it is an absolute path, else
// "<home>/.local/share". Home is HOME when set and not empty (taken as it is, even relative),
// else what `account_home` finds in the user database; it is consulted only then. Without a
// home there is no data directory, even when XDG_DATA_HOME is usable.
std::optional<std::filesystem::path> data_dir_from(
    std::optional<std::string_view> home, std::optional<std::string_view> xdg_data_home,
    const std::function<std::optional<std::string>()>& account_home);

// The home directory of the process's real user in the user database, when it has one.
std::optional<std::string> account_home_dir();

// The data directory of this process, or a fatal stop when there is no home directory.
std::filesystem::path data_dir_or_exit();

// What to change when the data directory cannot be written. It holds the database whatever
// configuration file is read, so --config-path alone does not get past it.
inline constexpr std::string_view UNWRITABLE_DATA_DIR_ADVICE =
    "make it writable, or set XDG_DATA_HOME to a writable directory";

// Whether creating or writing a file failed with `os_code` for want of the right to write there:
// a read-only file system, permission bits, an immutable folder.
bool is_unwritable(int os_code);
// Whether writing failed with `os_code` for want of space: a full file system, or the user's
// quota used up.
bool is_full(int os_code);

// The cause of a fatal stop for `error` (its text; `os_code`, its number) met writing in the data
// directory at start-up: when the directory cannot be written, or its file system is full, one
// that says so and what to change (when only a folder in it cannot be written, that folder);
// otherwise `error` as it is.
std::string data_dir_write_failure(const std::filesystem::path& data_dir, int os_code,
                                   std::string_view error);

// The same for a failure met while the service runs (a database write that failed, or failed
// for too long), where the data directory holds history: `error`, then what to change when the
// directory cannot be written or its file system is full.
std::string data_dir_failure_while_running(const std::filesystem::path& data_dir, int os_code,
                                           std::string_view error);

// Creates `dir` with every missing parent. Parents get 0777 and `dir` itself 0700 (less the
// umask): it will hold the CA private key and the device history. An existing folder is no error
// and its permissions are left as they are.
std::error_code create_data_dir(const std::filesystem::path& dir);

}  // namespace tarnwick
