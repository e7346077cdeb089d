#pragma once
// Files written as a whole, each in one of two ways:
//
//   fsio::write_file(files, path, bytes, exclusive)  // created (or emptied), written, synced
//   fsio::replace_file(files, path, bytes)           // replaced durably, never seen half-written
//   fsio::replace_owned_file(files, path, bytes)     // the same, as its owner set it up
//
// A replacement writes a temporary file in the same folder (".tmp" and six random letters or
// digits), syncs it, renames it over the path and syncs the folder. Until the rename the old file
// stays as it was; a failure before it removes the temporary file again. A rename that reports an
// error is judged by the temporary name: still there, the rename did not happen (the old file is
// in place, as before it); gone, it did, and the replacement goes on to the folder's sync. A
// failed folder sync (or a rename that can't be judged) leaves the name unsettled: the old file or
// the new one may be under it, now or after a crash, and no later success of another call tells
// which. Whoever keeps a list in such a file and frees what the old list named (or what only the
// new one names) asks replace_file_staged, which tells the two failures apart. Files are created
// 0600 unless a mode is given (before the umask).
//
// A file that someone else may have set up (a symbolic link to where it should be, permission
// bits of their choosing) is replaced with replace_owned_file: the file at the end of the links is
// replaced in its own folder (the links stay), keeps its permission bits exactly, and is refused
// when it can't be opened for writing, as a write in place would be (the rename alone would get
// past a read-only file). A new file gets the mode given, before the umask.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "fsio/file_system.h"

namespace fsio {

// Writes `bytes` as the file's content, syncs data and metadata and closes it. `exclusive`: the
// file must not exist yet; otherwise an existing one is emptied first.
IoResult<void> write_file(FileSystem& files, const std::filesystem::path& path,
                          std::string_view bytes, bool exclusive, unsigned mode = FILE_MODE);

IoResult<void> replace_file(FileSystem& files, const std::filesystem::path& path,
                            std::string_view bytes, unsigned mode = FILE_MODE);

// A failed replacement, and whether it got as far as the rename.
struct ReplaceError {
  IoError error;
  // The rename took place, or may have: the old file or the new one may be under the name.
  bool unsettled = false;
};

// replace_file, telling a failure that left the old file in place, as it was, from one after the
// rename took place (or may have).
std::expected<void, ReplaceError> replace_file_staged(FileSystem& files,
                                                      const std::filesystem::path& path,
                                                      std::string_view bytes,
                                                      unsigned mode = FILE_MODE);

IoResult<void> replace_owned_file(FileSystem& files, const std::filesystem::path& path,
                                  std::string_view bytes, unsigned mode = FILE_MODE);

// Sets a file's length and syncs it.
IoResult<void> truncate_file(FileSystem& files, const std::filesystem::path& path,
                             std::uint64_t length);

// The number a file is named by: decimal digits without a leading zero (save "0"), no overflow.
std::optional<std::uint64_t> parse_decimal_id(std::string_view name);

}  // namespace fsio
