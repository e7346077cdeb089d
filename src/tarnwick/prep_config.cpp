#include "tarnwick/prep_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <iostream>
#include <optional>
#include <string>

#include "fsio/file_system.h"
#include "fsio/utf8.h"
#include "fsio/whole_file.h"
#include "tarnwick/config/template.h"
#include "tarnwick/data_dir.h"
#include "tarnwick/debug_text.h"
#include "tarnwick/fatal.h"

namespace tarnwick {
namespace {

constexpr std::string_view SEPARATOR = "===========================================";

// A configuration file is a few KiB; the bound keeps a wrong --config-path (a device, a huge file)
// from exhausting memory.
constexpr std::size_t MAX_CONFIG_BYTES = 1 << 20;

std::string debug_error(int code) {
  return debug_os_error(std::error_code(code, std::system_category()));
}

// Why a file could not be read: the operating system's error number (0 for what is wrong with its
// bytes) and the reason in its debug form.
struct ReadFailure {
  int os_code = 0;
  std::string reason;
};

ReadFailure os_failure(int code) { return {code, debug_error(code)}; }

// The whole file as UTF-8 text, or why it can't be had. Read in steps from its start, not by the
// size it claims: it may be a pipe or a device.
std::expected<std::string, ReadFailure> read_text_file(const std::filesystem::path& path) {
  fsio::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_failure(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno));
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > MAX_CONFIG_BYTES) {
      return std::unexpected(ReadFailure{
          0, fmt::format("the file is larger than {} bytes, too large for a configuration file",
                         MAX_CONFIG_BYTES)});
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (const auto bad = fsio::utf8::find_invalid(text)) {
    return std::unexpected(
        ReadFailure{0, fmt::format("the file is not valid UTF-8 (at byte {})", *bad)});
  }
  return text;
}

// Only a default file that is not there is written; one that is there but can't be read is the
// operator's, and stays as it is.
bool is_missing(const ReadFailure& failure) {
  return failure.os_code == ENOENT || failure.os_code == ENOTDIR;
}

// What stands at the path of a default file that could not be opened for being missing, as the
// cause to report: a symbolic link whose target is not there (a mount not up yet, say), which is
// the operator's as much as a file is. Nothing when nothing is there, not even a link.
std::optional<ReadFailure> in_place_of_missing(const std::filesystem::path& path,
                                               const ReadFailure& failure) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return std::nullopt;
  if (!S_ISLNK(link.st_mode)) return failure;
  std::error_code unreadable;
  const std::filesystem::path target = std::filesystem::read_symlink(path, unreadable);
  return ReadFailure{
      failure.os_code,
      fmt::format("the file is a symbolic link to {}, which is not there: {}",
                  unreadable ? "a target it does not tell" : debug_path(target), failure.reason)};
}

void print_lines(std::ostream& err, std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) err << line << '\n';
}

std::string path_line(const std::filesystem::path& path) { return "  " + debug_path(path); }
std::string error_line(std::string_view error) { return fmt::format("  '{}'", error); }

// What to change when the default file can't be written: room for it, or the right to write there.
// On the latter, --config-path alone would only lead to the same failure when the database is
// opened in the data directory.
std::string write_advice(int os_code) {
  if (is_full(os_code)) {
    return "Please free space on the file system that holds the data directory, or set "
           "XDG_DATA_HOME to a directory on another file system\n";
  }
  std::string advice =
      "Please check permissions, or provide '--config-path' to override the default\n";
  if (is_unwritable(os_code)) {
    advice += fmt::format(
        "The data directory cannot be written, and holds the database also with "
        "'--config-path': {}\n",
        UNWRITABLE_DATA_DIR_ADVICE);
  }
  return advice;
}

// Creates the data directory and writes the default file from the template, whole or not at all
// (replaced durably: nothing is left behind by a failure); false after a failure block.
bool create_default_file(std::ostream& err, fsio::FileSystem& files,
                         const std::filesystem::path& data_dir, const std::filesystem::path& file) {
  print_lines(err, {SEPARATOR, "Configuration file does not exist.",
                    "Creating default at the following location:", path_line(file)});
  if (const std::error_code failed = create_data_dir(data_dir)) {
    print_lines(err, {"Error creating default config file path:", path_line(data_dir),
                      "Error:", error_line(debug_os_error(failed))});
    err << write_advice(failed.value());
    print_lines(err, {SEPARATOR});
    return false;
  }
  // Private like everything in the data directory (0600).
  if (auto written = fsio::replace_file(files, file, config::CONFIG_TEMPLATE); !written) {
    print_lines(err, {"Error writing default config file:", path_line(file),
                      "Error:", error_line(debug_error(written.error().os_code))});
    err << write_advice(written.error().os_code);
    print_lines(err, {SEPARATOR});
    return false;
  }
  print_lines(err, {"Created!", SEPARATOR});
  return true;
}

void print_load_error(std::ostream& err, const std::filesystem::path& file,
                      std::string_view indented_error) {
  print_lines(err,
              {"Error loading config file:", path_line(file), "Error loading configuration file:"});
  err << indented_error;
  print_lines(err, {"Please check the syntax of the file."});
}

}  // namespace

std::optional<config::ServiceConfig> load_config(
    std::ostream& err, const std::optional<std::filesystem::path>& config_path,
    const std::filesystem::path& data_dir, fsio::FileSystem& files) {
  std::filesystem::path file;
  std::string text;
  if (config_path) {
    file = *config_path;
    auto read = read_text_file(file);
    if (!read) {
      print_lines(err, {"Error opening specified config file:", path_line(file),
                        "Error:", error_line(read.error().reason),
                        "Please check the path, or omit '--config-path' to use the default"});
      return std::nullopt;
    }
    text = std::move(*read);
  } else {
    file = config_file_in_use(config_path, data_dir);
    auto read = read_text_file(file);
    if (read) {
      text = std::move(*read);
    } else {
      const std::optional<ReadFailure> failure =
          is_missing(read.error()) ? in_place_of_missing(file, read.error()) : read.error();
      if (failure) {
        print_lines(err, {"Error opening default config file:", path_line(file),
                          "Error:", error_line(failure->reason),
                          "Please check that the file is UTF-8 text this user may read, or provide "
                          "'--config-path' to override the default"});
        return std::nullopt;
      }
      if (!create_default_file(err, files, data_dir, file)) return std::nullopt;
      text = config::CONFIG_TEMPLATE;
    }
  }

  auto document = config::file::read_config(text);
  if (!document) {
    print_load_error(err, file, config::file::format_error(document.error()));
    return std::nullopt;
  }
  auto resolved = config::resolve(std::move(*document));
  if (!resolved) {
    print_load_error(err, file, "  " + resolved.error() + "\n");
    return std::nullopt;
  }
  return std::move(*resolved);
}

std::filesystem::path config_file_in_use(const std::optional<std::filesystem::path>& config_path,
                                         const std::filesystem::path& data_dir) {
  return config_path ? *config_path : data_dir / CONFIG_FILE_NAME;
}

config::ServiceConfig prep_config(std::optional<std::filesystem::path> config_path,
                                  const std::filesystem::path& data_dir) {
  auto config = load_config(std::cerr, config_path, data_dir);
  if (!config) exit_process(EXIT_CONFIG_ERROR);
  return std::move(*config);
}

}  // namespace tarnwick
