#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

#include "fsio/file_system.h"
#include "tarnwick/config/service_config.h"

namespace tarnwick {

// The configuration file's name in the data directory.
inline constexpr const char* CONFIG_FILE_NAME = "tarnwick-config.toml";

// The configuration file that a run reads: the one given with --config-path, or the data
// directory's.
std::filesystem::path config_file_in_use(const std::optional<std::filesystem::path>& config_path,
                                         const std::filesystem::path& data_dir);

// Reads the file given with --config-path, or the data directory's configuration file, which is
// written from the built-in template (with the data directory) when it does not exist: replaced
// durably through `files`, so it is whole or absent. A default file that exists but can't be read
// is reported with the reason and left as it is, and so is a symbolic link at its path whose
// target is not there: only a path where nothing is gets the default. Validates and resolves the
// configuration. Every notice and failure goes to `err` as a block of lines; nullopt after a
// failure block.
std::optional<config::ServiceConfig> load_config(
    std::ostream& err, const std::optional<std::filesystem::path>& config_path,
    const std::filesystem::path& data_dir, fsio::FileSystem& files = *fsio::os());

// load_config on standard error; a failure ends the process with EXIT_CONFIG_ERROR.
config::ServiceConfig prep_config(std::optional<std::filesystem::path> config_path,
                                  const std::filesystem::path& data_dir);

}  // namespace tarnwick
