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

// Creates `dir` with every missing parent. Parents get 0777 and `dir` itself 0700 (less the
// umask): it will hold the CA private key and the device history. An existing folder is no error
// and its permissions are left as they are.
std::error_code create_data_dir(const std::filesystem::path& dir);

}  // namespace tarnwick
