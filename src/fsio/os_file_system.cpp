// The operating system's file system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fsio/file_system.h"

namespace fsio {

namespace {

namespace fs = std::filesystem;

// Reads in one of two ways, fixed by the constructor: with pread on a descriptor, or by copying
// out of a mapping, with fd_ left at its default. A whole_ that is not empty marks the mapped way,
// which holds because open_mapped never maps an empty file.
class OsReadFile final : public ReadFile {
 public:
  OsReadFile(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // A file read through a read-only mapping of its first `size` bytes, unmapped when this file
  // and every slice of it are gone. The mapping outlives any change to the file's name or
  // links, but a file cut short by someone else would fault the reader: only files that are
  // never written again are mapped.
  OsReadFile(fs::path path, const char* map, std::size_t size)
      : path_(std::move(path)),
        whole_(Slice::adopt({map, size}, std::shared_ptr<const void>(map, [size](const void* m) {
                              ::munmap(const_cast<void*>(m), size);
                            }))) {}

  IoResult<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    if (!whole_.empty()) {
      // The test keeps the subtraction below from wrapping for an offset past the end.
      if (offset >= whole_.size()) return 0;
      std::size_t got = std::min<std::size_t>(n, whole_.size() - offset);
      std::memcpy(buf, whole_.data() + offset, got);
      return got;
    }
    std::size_t done = 0;
    // pread may return less than asked, so the loop runs until the buffer is full or a read gives
    // 0, the end of the file. If 8192 bytes are wanted and 4096 come, the next call reads 4096 at
    // offset + 4096. A result short of n therefore means that the file ended.
    while (done < n) {
      ssize_t got = ::pread(fd_.get(), buf + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        // A signal arrived before any byte was read; the same read is tried again.
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last("read", path_));
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  IoResult<std::uint64_t> size() override {
    // A mapped file keeps the size it had when opened; otherwise the kernel is asked on each call.
    if (!whole_.empty()) return whole_.size();
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::last("stat", path_));
    return static_cast<std::uint64_t>(st.st_size);
  }
  const Slice& whole() const override { return whole_; }

 private:
  Fd fd_;
  fs::path path_;
  Slice whole_;  // the mapping, when the file is mapped
};

// Keeps the path beside the descriptor so that the error of a failed call can name the file.
class OsWriteFile final : public WriteFile {
 public:
  OsWriteFile(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  IoResult<void> append(std::string_view bytes) override {
    return write_all(fd_.get(), bytes, path_);
  }
  IoResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    return write_all_at(fd_.get(), offset, bytes, path_);
  }
  IoResult<void> sync(SyncMode mode) override { return sync_fd(fd_.get(), mode, path_); }
  IoResult<void> truncate(std::uint64_t length) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
      return std::unexpected(IoError::last("truncate", path_));
    }
    return {};
  }
  IoResult<bool> preallocate(std::uint64_t offset, std::uint64_t length) override {
    // Mode 0 also grows the file when the range ends past it: reserving 4096 bytes from offset 0
    // in a file of 100 bytes makes size() 4096.
    if (::fallocate(fd_.get(), 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) {
      return true;
    }
    // False says that reserving is not supported here, which the caller can tell apart from a real
    // failure such as a full disk.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    return std::unexpected(IoError::last("reserve space in", path_));
  }
  IoResult<std::uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::last("stat", path_));
    return static_cast<std::uint64_t>(st.st_size);
  }
  // An explicit close can hand its error to the caller, which a destructor could not.
  IoResult<void> close() override { return fd_.close(path_); }

 private:
  Fd fd_;
  fs::path path_;
};

// A flock lock belongs to the open file, so holding the descriptor is holding the lock; closing it
// gives the lock up.
class OsFileLock final : public FileLock {
 public:
  explicit OsFileLock(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

// `what` names the operation in the error, and `mode` counts only when the flags create a file.
// O_CLOEXEC keeps the descriptor out of programs started by exec, where a copy of a lock's
// descriptor would keep the lock held.
IoResult<Fd> open_fd(const fs::path& path, int flags, unsigned mode, std::string_view what) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(IoError::last(what, path));
  return fd;
}

IoResult<struct stat> stat_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last("stat", path));
  return st;
}

class OsFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<ReadFile>> open_read(const fs::path& path) override {
    auto fd = open_fd(path, O_RDONLY, 0, "open");
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<OsReadFile>(std::move(*fd), path);
  }
  IoResult<std::unique_ptr<ReadFile>> open_mapped(const fs::path& path) override {
    auto fd = open_fd(path, O_RDONLY, 0, "open");
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    // mmap refuses a length of 0, hence the size test. A failed fstat is not reported here: the
    // file is then read through its descriptor, like an empty one.
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
      auto size = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd->get(), 0);
      // The mapping needs no descriptor: a mapped file holds none open.
      if (map != MAP_FAILED) {
        return std::make_unique<OsReadFile>(path, static_cast<const char*>(map), size);
      }
    }
    // An empty file, or one the kernel will not map (out of mappings): read it the usual way.
    return std::make_unique<OsReadFile>(std::move(*fd), path);
  }
  IoResult<std::unique_ptr<WriteFile>> create(const fs::path& path, bool exclusive,
                                              unsigned mode) override {
    // With `exclusive`, a path that exists fails with EEXIST. Without it, an existing file is
    // emptied and keeps the mode it had.
    auto fd = open_fd(path, O_RDWR | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), mode, "create");
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<OsWriteFile>(std::move(*fd), path);
  }
  IoResult<std::unique_ptr<WriteFile>> open_write(const fs::path& path) override {
    auto fd = open_fd(path, O_RDWR, 0, "open");
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<OsWriteFile>(std::move(*fd), path);
  }
  IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    // An existing file at `to` is replaced in one step, so a reader sees the old file or the new
    // one. The new name is durable only after its folder is synced, which is left to the caller.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(IoError::last("rename", from.string() + " to " + to.string()));
    }
    return {};
  }
  IoResult<void> remove(const fs::path& path) override {
    // unlink removes a link itself, not its target, and refuses a folder.
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last("remove", path));
    return {};
  }
  IoResult<bool> exists(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a component on the way is not a folder, so nothing can exist below it. A
    // link whose target is missing also gives false, since stat follows links. Other errors leave
    // the answer unknown and are returned.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(IoError::last("stat", path));
  }
  IoResult<std::uint64_t> file_size(const fs::path& path) override {
    auto st = stat_path(path);
    if (!st) return std::unexpected(st.error());
    return static_cast<std::uint64_t>(st->st_size);
  }
  IoResult<void> create_dir_all(const fs::path& path) override {
    fs::path prefix;
    for (const fs::path& part : path) {
      // Each prefix is made in turn: for "/a/b" these are "/", "/a" and "/a/b". Trying mkdir
      // first, and looking only on EEXIST, leaves no gap in which another process could make the
      // folder between a check and the call.
      prefix /= part;
      if (::mkdir(prefix.c_str(), FOLDER_MODE) == 0) continue;
      if (errno != EEXIST) return std::unexpected(IoError::last("create folder", prefix));
      // EEXIST says only that the name is taken. stat follows links, so a link to a folder is
      // accepted and a file is not.
      auto st = stat_path(prefix);
      if (!st) return std::unexpected(st.error());
      if (!S_ISDIR(st->st_mode)) {
        return std::unexpected(IoError::from_errno(ENOTDIR, "create folder " + prefix.string()));
      }
    }
    return {};
  }
  IoResult<void> sync_dir(const fs::path& path) override {
    // A folder cannot be opened for writing; a read-only descriptor is enough to sync it.
    auto fd = open_fd(path, O_RDONLY | O_DIRECTORY, 0, "open folder");
    if (!fd) return std::unexpected(fd.error());
    return sync_fd(fd->get(), SyncMode::All, path);
  }
  IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(IoError::last("list", path));
    // Closes the folder on every return below, after the returned error has already taken its
    // errno.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
      // errno must be zero before each call to tell the two apart.
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(IoError::last("list", path));
        return out;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      // Some file systems do not report the type. lstat looks at the entry itself, so a link is
      // not taken for its target; DT_LNK then stands for whatever is neither folder nor regular
      // file, and both flags come out false.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat((path / name).c_str(), &st) != 0) {
          return std::unexpected(IoError::last("stat", path / name));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      out.push_back({std::move(name), type == DT_DIR, type == DT_REG});
    }
  }
  IoResult<void> remove_dir_all(const fs::path& path) override {
    // O_NOFOLLOW refuses a link at `path`, so the contents of a folder it points to are not
    // deleted. The descriptor is a plain int because remove_contents takes it over and closes it.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last("open folder", path));
    if (auto r = remove_contents(fd, path, 0); !r) return r;
    // Works only on an empty folder: an entry added since the walk ended makes this fail.
    if (::rmdir(path.c_str()) != 0) return std::unexpected(IoError::last("remove folder", path));
    return {};
  }
  IoResult<std::unique_ptr<FileLock>> lock(const fs::path& path) override {
    // Makes the lock file if it is missing and leaves the contents of an existing one alone.
    auto fd = open_fd(path, O_RDWR | O_CREAT, FILE_MODE, "open");
    if (!fd) return std::unexpected(fd.error());
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. A second open of the
    // same file in this process conflicts too.
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last("lock", path));
    }
    return std::make_unique<OsFileLock>(std::move(*fd));
  }
  IoResult<std::optional<unsigned>> mode(const fs::path& path) override {
    struct stat st {};
    // The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100644
    // becomes 0644.
    if (::stat(path.c_str(), &st) == 0) return static_cast<unsigned>(st.st_mode & 07777);
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IoError::last("stat", path));
  }
  IoResult<void> set_mode(const fs::path& path, unsigned mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return std::unexpected(IoError::last("change the mode of", path));
    }
    return {};
  }
  // Resolves links only in the last component; those among the folders before it stay in the path.
  // A link to a missing file gives the path where that file would be.
  IoResult<fs::path> follow_links(const fs::path& path) override {
    fs::path at = path;
    // One look more than MAX_LINKS: after 40 links have been followed, the 41st look must find
    // something that is not a link. Links that form a loop end in ELOOP.
    for (int links = 0; links <= MAX_LINKS; ++links) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(at, ec);
      if (ec == std::errc::invalid_argument || ec == std::errc::no_such_file_or_directory) {
        return at;  // not a link, or nothing there
      }
      if (ec) return std::unexpected(IoError::from_errno(ec.value(), "read link " + at.string()));
      // A relative target counts from the folder that holds the link: for a link "/a/b", the
      // target "c" gives "/a/c".
      at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return std::unexpected(IoError::from_errno(ELOOP, "follow links " + path.string()));
  }

 private:
  // As many links as the kernel follows in one path.
  static constexpr int MAX_LINKS = 40;
  // Folders deeper than this are not removed: the walk keeps one descriptor per level.
  static constexpr int MAX_DEPTH = 64;

  // Empties the folder open as `fd` (taken over), working relative to it so that nothing
  // renamed or replaced by a link meanwhile leads the walk out of the folder.
  static IoResult<void> remove_contents(int fd, const fs::path& path, int depth) {
    // On success the stream owns the descriptor and closedir closes it. Only a failure leaves it
    // to be closed by hand, after the error has been built, since close may change errno.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      auto e = IoError::last("list", path);
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(IoError::last("list", path));
        return {};
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Without following links, a link to a folder counts as a plain entry: the link is removed
      // and its target is left alone.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(IoError::last("stat", path / name));
      }
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0) {
          return std::unexpected(IoError::last("remove", path / name));
        }
        continue;
      }
      // The top folder has depth 0, so the deepest one opened has depth 63. What was deleted
      // before this error stays deleted.
      if (depth + 1 >= MAX_DEPTH) {
        return std::unexpected(IoError::from_errno(ELOOP, "remove folder " + path.string()));
      }
      // The entry may have been swapped for a link since fstatat; O_NOFOLLOW makes the open fail
      // then.
      int child =
          ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return std::unexpected(IoError::last("open folder", path / name));
      if (auto r = remove_contents(child, path / name, depth + 1); !r) return r;
      // AT_REMOVEDIR makes unlinkat act as rmdir, on the child that the call above has just
      // emptied.
      if (::unlinkat(::dirfd(dir), e->d_name, AT_REMOVEDIR) != 0) {
        return std::unexpected(IoError::last("remove folder", path / name));
      }
    }
  }
};

}  // namespace

// One instance serves the whole process. It is built on the first call, once even if several
// threads make that call together.
const std::shared_ptr<FileSystem>& os() {
  static const std::shared_ptr<FileSystem> instance = std::make_shared<OsFileSystem>();
  return instance;
}

}  // namespace fsio
