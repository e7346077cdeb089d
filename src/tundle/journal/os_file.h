#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "tundle/file.h"
#include "tundle/journal/writer.h"

// The journal file on disk.
//
// Where the file system can reserve space for a file, the journal is written through a shared
// mapping of the part of the file the writes have reached: a write is a copy into the page cache,
// so the bytes belong to the operating system as soon as they are copied, exactly as after a
// write call, and a crash of the process loses none of them, while a commit costs no system
// call. Space is reserved ahead of the writes in steps, so a full disk shows as an error of the
// reservation before anything is copied, never as a fault on a copy. Where space can't be
// reserved the file is written with pwrite.
namespace tundle::journal::os_file {

// Space reserved at a time beyond a journal's first 32 MiB.
inline constexpr std::uint64_t GROWTH = 8ull * 1024 * 1024;

// Creates (or truncates) the file with `length` zero bytes reserved, and syncs it.
file::IoResult<std::unique_ptr<writer::JournalFile>> create(const std::filesystem::path& path,
                                                            std::uint64_t length);

// Opens a journal to append after its last byte; returns the file and that position. Zeros are
// reserved behind it, which readers take for the end of the journal.
file::IoResult<std::pair<std::unique_ptr<writer::JournalFile>, std::uint64_t>> open_end(
    const std::filesystem::path& path);

}  // namespace tundle::journal::os_file
