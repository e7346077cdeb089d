#include "tarnwick/data_dir.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tarnwick/fatal.h"

namespace tarnwick {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; only the last folder gets `mode`, parents get 0777.
std::error_code make_dirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int error = errno;
  if (error != ENOENT) {
    return is_dir(path) ? std::error_code{} : std::error_code(error, std::system_category());
  }
  const std::filesystem::path parent = path.parent_path();
  if (parent == path) return std::error_code(error, std::system_category());
  if (auto failed = make_dirs(parent, 0777)) return failed;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  error = errno;
  return is_dir(path) ? std::error_code{} : std::error_code(error, std::system_category());
}

// A field of the user database's entry for `uid`, when it has one.
std::optional<std::string> account_field(uid_t uid, char* passwd::*field) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->*field == nullptr) return std::nullopt;
    return std::string(found->*field);
  }
}

// The user whose rights the process writes with: "name, uid N", or "uid N" without a name.
std::string effective_user() {
  const uid_t uid = ::geteuid();
  if (auto name = account_field(uid, &passwd::pw_name))
    return fmt::format("{}, uid {}", *name, uid);
  return fmt::format("uid {}", uid);
}

// The shallowest folder below `data_dir` (its database's folders, a table's) that this process
// may not write in, while it may write in `data_dir` itself: where a refusal met below the
// directory comes from. None when the directory itself is refused, or no folder below it is. The
// walk follows no link and stops after a few thousand folders: it runs once, on the way to a stop.
std::optional<std::filesystem::path> unwritable_folder_below(
    const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  if (::access(data_dir.c_str(), W_OK) != 0) return std::nullopt;
  std::vector<fs::path> level{data_dir};
  std::size_t looked = 0;
  for (int depth = 0; depth < 5 && !level.empty(); ++depth) {
    std::vector<fs::path> next;
    for (const fs::path& folder : level) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (++looked > 4096) return std::nullopt;
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        if (::access(it->path().c_str(), W_OK) != 0) return it->path();
        next.push_back(it->path());
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_dir_from(
    std::optional<std::string_view> home, std::optional<std::string_view> xdg_data_home,
    const std::function<std::optional<std::string>()>& account_home) {
  std::filesystem::path home_dir;
  if (home && !home->empty()) {
    home_dir = *home;
  } else if (auto found = account_home(); found && !found->empty()) {
    home_dir = std::move(*found);
  } else {
    return std::nullopt;
  }
  std::filesystem::path base;
  if (xdg_data_home && xdg_data_home->starts_with('/')) {
    base = *xdg_data_home;
  } else {
    base = home_dir / ".local/share";
  }
  return base / "tarnwick";
}

std::optional<std::string> account_home_dir() { return account_field(::getuid(), &passwd::pw_dir); }

std::filesystem::path data_dir_or_exit() {
  auto dir = data_dir_from(env("HOME"), env("XDG_DATA_HOME"), account_home_dir);
  if (!dir) {
    fatal_stop("finding the data directory",
               fmt::format("no home directory: HOME is unset or empty and user id {} has no home "
                           "directory in the user database",
                           ::getuid()));
  }
  return std::move(*dir);
}

bool is_unwritable(int os_code) {
  return os_code == EROFS || os_code == EACCES || os_code == EPERM;
}

bool is_full(int os_code) { return os_code == ENOSPC || os_code == EDQUOT; }

std::string data_dir_write_failure(const std::filesystem::path& data_dir, int os_code,
                                   std::string_view error) {
  // A data directory of its own starts from the template unless the configuration file in use is
  // named.
  constexpr std::string_view KEEP_CONFIG =
      "(with --config-path naming the configuration file in use, to keep it)";
  if (is_unwritable(os_code)) {
    // Only a folder of it refused (a database folder made read-only, say): that one is to change,
    // not the directory, nor where the directory is.
    if (auto folder = unwritable_folder_below(data_dir)) {
      return fmt::format(
          "cannot write in {}, a folder of the data directory {} ({}): make it and everything in "
          "it writable for the user the service runs as ({})",
          folder->string(), data_dir.string(), error, effective_user());
    }
    return fmt::format("cannot write in the data directory {} ({}): {} {}", data_dir.string(),
                       error, UNWRITABLE_DATA_DIR_ADVICE, KEEP_CONFIG);
  }
  if (is_full(os_code)) {
    return fmt::format(
        "no space left for the data directory {} ({}): free space on the file system that holds "
        "it, or set XDG_DATA_HOME to a directory on a file system with space {}",
        data_dir.string(), error, KEEP_CONFIG);
  }
  return std::string(error);
}

std::string data_dir_failure_while_running(const std::filesystem::path& data_dir, int os_code,
                                           std::string_view error) {
  if (is_unwritable(os_code)) {
    return fmt::format(
        "{}; the data directory {} cannot be written: make it and everything in it writable for "
        "the user the service runs as ({})",
        error, data_dir.string(), effective_user());
  }
  if (is_full(os_code)) {
    return fmt::format(
        "{}; the file system that holds the data directory {} is full: free space on it, or "
        "move the data directory to a file system with space and set XDG_DATA_HOME to the folder "
        "that holds it",
        error, data_dir.string());
  }
  return std::string(error);
}

std::error_code create_data_dir(const std::filesystem::path& dir) { return make_dirs(dir, 0700); }

}  // namespace tarnwick
