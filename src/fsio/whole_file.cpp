#include "fsio/whole_file.h"

#include <cerrno>
#include <random>
#include <string>

namespace fsio {

namespace fs = std::filesystem;

IoResult<void> write_file(FileSystem& files, const fs::path& path, std::string_view bytes,
                          bool exclusive, unsigned mode) {
  auto file = files.create(path, exclusive, mode);
  if (!file) return std::unexpected(file.error());
  if (auto r = (*file)->append(bytes); !r) return r;
  if (auto r = (*file)->sync(SyncMode::All); !r) return r;
  return (*file)->close();
}

namespace {

// `exact`: the temporary file gets `mode` itself, not reduced by the umask.
std::expected<void, ReplaceError> replace(FileSystem& files, const fs::path& path,
                                          std::string_view bytes, unsigned mode, bool exact) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  static constexpr char ALPHABET[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += ALPHABET[rng() % (sizeof(ALPHABET) - 1)];
    const fs::path tmp = folder / name;
    auto done = write_file(files, tmp, bytes, true, mode);
    // Taken by another writer: draw another name.
    if (!done && done.error().os_code == EEXIST) continue;
    if (done && exact) done = files.set_mode(tmp, mode);
    if (!done) {
      (void)files.remove(tmp);
      return std::unexpected(ReplaceError{std::move(done.error()), false});
    }
    if (auto renamed = files.rename(tmp, path); !renamed) {
      // An error may come back from a rename that took place all the same (a reply lost on its
      // way back, say): the temporary name tells. Still there, nothing moved and the old file is
      // in place; gone, the new file is under the name, and the folder's sync decides as ever.
      // A look that fails tells nothing.
      auto left = files.exists(tmp);
      if (!left) return std::unexpected(ReplaceError{std::move(renamed.error()), true});
      if (*left) {
        (void)files.remove(tmp);
        return std::unexpected(ReplaceError{std::move(renamed.error()), false});
      }
    }
    if (auto synced = files.sync_dir(folder); !synced) {
      return std::unexpected(ReplaceError{std::move(synced.error()), true});
    }
    return {};
  }
}

IoResult<void> without_stage(std::expected<void, ReplaceError> r) {
  if (!r) return std::unexpected(std::move(r.error().error));
  return {};
}

}  // namespace

IoResult<void> replace_file(FileSystem& files, const fs::path& path, std::string_view bytes,
                            unsigned mode) {
  return without_stage(replace(files, path, bytes, mode, false));
}

std::expected<void, ReplaceError> replace_file_staged(FileSystem& files, const fs::path& path,
                                                      std::string_view bytes, unsigned mode) {
  return replace(files, path, bytes, mode, false);
}

IoResult<void> replace_owned_file(FileSystem& files, const fs::path& path, std::string_view bytes,
                                  unsigned mode) {
  auto target = files.follow_links(path);
  if (!target) return std::unexpected(target.error());
  auto kept = files.mode(*target);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) return without_stage(replace(files, *target, bytes, mode, false));
  // Its owner may have made it read-only: then it is not to be written, whoever could rename it.
  auto writable = files.open_write(*target);
  if (!writable) return std::unexpected(writable.error());
  if (auto closed = (*writable)->close(); !closed) return closed;
  return without_stage(replace(files, *target, bytes, **kept, true));
}

IoResult<void> truncate_file(FileSystem& files, const fs::path& path, std::uint64_t length) {
  auto file = files.open_write(path);
  if (!file) return std::unexpected(file.error());
  if (auto r = (*file)->truncate(length); !r) return r;
  if (auto r = (*file)->sync(SyncMode::All); !r) return r;
  return (*file)->close();
}

std::optional<std::uint64_t> parse_decimal_id(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

}  // namespace fsio
