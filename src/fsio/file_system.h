#pragma once
// fsio::FileSystem: the one way the storage stack reaches files and folders. The operating
// system's (`fsio::os()`) is the default everywhere; a database, tree or value log takes another
// through its configuration, so that a test can put a failure behind any file operation.
//
//   const std::shared_ptr<fsio::FileSystem>& files = fsio::os();
//   auto f = files->create(folder / "x", /*exclusive=*/true);  // mode 0600
//   (*f)->append(bytes);                                       // each step returns an IoResult
//   (*f)->sync(fsio::SyncMode::All);
//   (*f)->close();
//   files->sync_dir(folder);                                   // the new name is durable
//
// What the stack stores is the owner's data (the service keeps its history and secrets in it):
// files it creates are 0600 and folders 0700 (before the umask), unless a caller asks for
// another file mode. Every error names the operation and the path. Files and handles are used
// by one thread at a time, except read files, which take concurrent reads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsio/fd.h"
#include "fsio/io_error.h"
#include "fsio/slice.h"

namespace fsio {

inline constexpr unsigned FILE_MODE = 0600;
inline constexpr unsigned FOLDER_MODE = 0700;

// A file opened for reading at any offset.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Reads up to n bytes at offset; fewer only at the end of the file.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) = 0;
  virtual IoResult<std::uint64_t> size() = 0;
  // The whole file as it was when opened, when it lies in memory (a mapped file): a reader then
  // takes its bytes from there without a call per read or a copy. A slice of it keeps the
  // mapping, and with it the file's disk space even once the file is removed, until dropped.
  // Empty otherwise.
  virtual const Slice& whole() const;

  // Exactly n bytes at offset, or an unexpected-end error.
  IoResult<void> read_exact_at(std::uint64_t offset, char* buf, std::size_t n);
};

// A file opened for writing: appended to, or written at any offset.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  // Appends after the bytes this handle appended before (the file position).
  virtual IoResult<void> append(std::string_view bytes) = 0;
  virtual IoResult<void> write_at(std::uint64_t offset, std::string_view bytes) = 0;
  // May run on another thread while this handle writes: the journal syncs its file without
  // holding off its writers. It covers what was written before it began.
  virtual IoResult<void> sync(SyncMode mode) = 0;
  // Sets the file's length: cuts it, or extends it with zeros.
  virtual IoResult<void> truncate(std::uint64_t length) = 0;
  // Reserves disk blocks for [offset, offset + length), extending the file with zeros to cover
  // them, so that writing there cannot fail for want of space. False when the file system can't
  // reserve space.
  virtual IoResult<bool> preallocate(std::uint64_t offset, std::uint64_t length) = 0;
  virtual IoResult<std::uint64_t> size() = 0;
  // Closes the file; an error can mean that written bytes were lost. Dropping the file closes it
  // too, without telling.
  virtual IoResult<void> close() = 0;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_file = false;  // a regular file (neither a folder nor a link nor anything else)
};

// An exclusive lock on a file, held while this object lives.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual IoResult<std::unique_ptr<ReadFile>> open_read(const std::filesystem::path& path) = 0;
  // Opens a file that nobody changes any more (a finished segment) to be read through memory
  // where the file system can map it; `whole()` of the result is then the file. Falls back to
  // an ordinary read file.
  virtual IoResult<std::unique_ptr<ReadFile>> open_mapped(const std::filesystem::path& path) {
    return open_read(path);
  }
  // Creates the file (FILE_MODE, or `mode`): `exclusive` fails when it exists, otherwise an
  // existing file is emptied.
  IoResult<std::unique_ptr<WriteFile>> create(const std::filesystem::path& path, bool exclusive) {
    return create(path, exclusive, FILE_MODE);
  }
  virtual IoResult<std::unique_ptr<WriteFile>> create(const std::filesystem::path& path,
                                                      bool exclusive, unsigned mode) = 0;
  // Opens an existing file for writing, keeping its bytes.
  virtual IoResult<std::unique_ptr<WriteFile>> open_write(const std::filesystem::path& path) = 0;
  virtual IoResult<void> rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) = 0;
  virtual IoResult<void> remove(const std::filesystem::path& path) = 0;
  virtual IoResult<bool> exists(const std::filesystem::path& path) = 0;
  virtual IoResult<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
  // Creates the folder and its missing parents (FOLDER_MODE). Something other than a folder in
  // the way is ENOTDIR.
  virtual IoResult<void> create_dir_all(const std::filesystem::path& path) = 0;
  // Syncs a folder, so that the names created, renamed or removed in it are durable.
  virtual IoResult<void> sync_dir(const std::filesystem::path& path) = 0;
  // Entries of a folder; a symbolic link is listed as what it is, never as what it points to.
  virtual IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) = 0;
  // Removes a folder with everything in it. Symbolic links inside are removed, never followed,
  // and a path that is itself a link is refused (ENOTDIR).
  virtual IoResult<void> remove_dir_all(const std::filesystem::path& path) = 0;
  // Locks the file (created FILE_MODE when missing) for this holder alone; while another holder,
  // in this process or another, has it, refused with EWOULDBLOCK.
  virtual IoResult<std::unique_ptr<FileLock>> lock(const std::filesystem::path& path) = 0;
  // The permission bits of what the path names, links followed; none when nothing is there.
  virtual IoResult<std::optional<unsigned>> mode(const std::filesystem::path& path) = 0;
  // Sets the permission bits to exactly `mode`: the umask does not apply.
  virtual IoResult<void> set_mode(const std::filesystem::path& path, unsigned mode) = 0;
  // Where the path leads: while it names a symbolic link, the link's target (a relative one read
  // from the link's folder), which need not exist. ELOOP past 40 links.
  virtual IoResult<std::filesystem::path> follow_links(const std::filesystem::path& path) = 0;

  // The whole file.
  IoResult<std::string> read_file(const std::filesystem::path& path);
};

// The operating system's file system.
const std::shared_ptr<FileSystem>& os();

}  // namespace fsio
