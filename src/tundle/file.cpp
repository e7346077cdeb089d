/*
 * Wraps the POSIX calls for files and folders and reports failures as IoError values that name the
 * path. Durability has two halves: sync_fd() persists a file's contents, fsync_directory() the
 * names in a folder. write_atomic() joins them around a rename, so that a reader finds either the
 * old file or the whole new one. FolderLock uses an advisory lock to keep a second keyspace out of
 * the folder.
 */
#include "tundle/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace tundle::file {

// Reads errno, so call it right after the failed call, before anything else can overwrite it.
IoError os_error(std::string_view what, const fs::path& path) {
  return IoError::from_errno(errno, std::string(what) + " " + path.string());
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second reset harmless; a stale number could by then belong to another open file.
  fd_ = -1;
}

IoResult<Fd> open(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, FILE_MODE);
  if (fd < 0) return std::unexpected(os_error("open", path));
  return Fd(fd);
}

IoResult<void> sync_fd(int fd, const fs::path& path, bool data_only) {
  // With data_only, fdatasync may skip metadata not needed to read the data back, such as
  // timestamps.
  while ((data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
    if (errno != EINTR) return std::unexpected(os_error("sync", path));
  }
  return {};
}

IoResult<void> fsync_directory(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(os_error("open folder", path));
  Fd fd(raw);
  return sync_fd(fd.get(), path);
}

IoResult<void> create_dir_all(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded and so left no error code; os_error needs one to report.
    errno = ENOTDIR;
    return std::unexpected(os_error("create folder", path));
  }
  if (errno != ENOENT) return std::unexpected(os_error("create folder", path));
  fs::path parent = path.parent_path();
  // Ends the recursion at an empty parent (relative paths) or at the root, which is its own
  // parent. With only /a present, /a/b/c first makes /a/b, then itself.
  if (!parent.empty() && parent != path) {
    if (auto r = create_dir_all(parent); !r) return r;
  }
  // EEXIST counts as success because another thread or process may create the folder after the
  // stat above.
  if (::mkdir(path.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
    return std::unexpected(os_error("create folder", path));
  }
  return {};
}

IoResult<bool> exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it. Other
  // failures, such as denied access, are errors rather than "no".
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(os_error("stat", path));
}

IoResult<bool> is_dir(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("stat", path));
  return S_ISDIR(st.st_mode);
}

IoResult<std::uint64_t> file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("stat", path));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::string> read_file(const fs::path& path) {
  auto fd = open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

IoResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error("remove", path));
  return {};
}

IoResult<void> remove_dir_all(const fs::path& path) {
  std::error_code ec;
  // A path that is already gone is no error here, unlike in remove_file().
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), "remove " + path.string()));
  return {};
}

IoResult<void> rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error("rename", from));
  return {};
}

IoResult<void> write_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  Fd fd;
  for (;;) {
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    tmp = folder / (".tmp" + std::to_string(rng() % 1000000000));
    // O_EXCL refuses a name already taken, so another writer's temporary file is never
    // overwritten; the loop then draws a new number.
    auto created = open(tmp, O_WRONLY | O_CREAT | O_EXCL);
    if (created) {
      fd = std::move(*created);
      break;
    }
    if (created.error().os_code != EEXIST) return std::unexpected(created.error());
  }
  auto fail = [&](IoError e) -> IoResult<void> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", tmp));
    }
    // A write may be short: if 4 of 10 bytes were taken, the next pass writes the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Contents must be synced before the rename, or a power loss could leave the final name on an
  // incomplete file.
  if (auto r = sync_fd(fd.get(), tmp); !r) return fail(r.error());
  fd.reset();
  if (auto r = file::rename(tmp, path); !r) return fail(r.error());
  // Makes the rename itself durable. If this fails, the new contents are already visible at `path`
  // despite the error.
  return fsync_directory(folder);
}

IoResult<void> truncate_and_sync(const fs::path& path, std::uint64_t length) {
  auto fd = open(path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  // A length beyond the current end extends the file with zeros.
  if (::ftruncate(fd->get(), static_cast<off_t>(length)) != 0) {
    return std::unexpected(os_error("truncate", path));
  }
  return sync_fd(fd->get(), path);
}

IoResult<FolderLock> FolderLock::acquire(const fs::path& lock_file) {
  auto fd = open(lock_file, O_RDWR | O_CREAT);
  if (!fd) return std::unexpected(fd.error());
  // The lock belongs to this open descriptor and ends when it closes, so the returned FolderLock
  // must live as long as the keyspace. A second open in the same process conflicts too. The lock
  // file's mere existence means nothing.
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(IoError::from_errno(
          errno, "the database folder is in use by another open keyspace (lock " +
                     lock_file.string() + ")"));
    }
    return std::unexpected(os_error("lock", lock_file));
  }
  return FolderLock(std::move(*fd));
}

}  // namespace tundle::file
