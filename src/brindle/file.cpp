/*
 * Carries out file access with POSIX calls and adds helpers on top. Failures come back as IoError
 * values built from errno, while interrupted reads, writes and syncs are retried. current() yields
 * the installed file system, or else the one shared OS instance; rewrite_atomic goes through it to
 * create, write, sync, close and rename a temporary file, in that order. The buffered writer and
 * reader gather small transfers into larger ones, so written bytes may wait in memory until a
 * flush, sync or close.
 */
#include "brindle/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "brindle/fatal.h"

namespace brindle::file {

namespace {

// Reads errno, so it must be called straight after the failing call, before another call can
// change it.
IoError os_error(std::string_view what, const fs::path& path) {
  return IoError::from_errno(errno, std::string(what) + " " + path.string());
}

// Owns one descriptor and closes it on destruction; -1 means it holds none, as in a mapped file or
// after release().
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

IoResult<void> fsync_retrying(int fd, const fs::path& path) {
  while (::fsync(fd) != 0) {
    // Only an interrupted call is repeated: after a real failure a second fsync may succeed
    // although the data was lost.
    if (errno != EINTR) return std::unexpected(os_error("sync", path));
  }
  return {};
}

// Reads from the mapping when whole_ is not empty, and through pread otherwise. pread takes its
// offset as an argument, so concurrent reads share no file position.
class OsReadFile final : public ReadFile {
 public:
  OsReadFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  // A file read through a read-only mapping of its first `size` bytes, unmapped when this file
  // and every slice of it are gone. The mapping outlives any change to the file's name or
  // links, but a file cut short by someone else would fault the reader: only files that are
  // never written again are mapped.
  OsReadFile(fs::path path, const char* map, std::size_t size)
      : fd_(-1),
        path_(std::move(path)),
        whole_(Slice::adopt({map, size}, std::shared_ptr<const void>(map, [size](const void* m) {
                              ::munmap(const_cast<void*>(m), size);
                            }))) {}

  IoResult<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    if (!whole_.empty()) {
      // Without this check the subtraction below would wrap for an offset past the end. With a
      // size of 100, offset 95 and n 10 give 5 bytes.
      if (offset >= whole_.size()) return 0;
      std::size_t got = std::min<std::size_t>(n, whole_.size() - offset);
      std::memcpy(buf, whole_.data() + offset, got);
      return got;
    }
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on until n bytes are in or it
    // returns 0 at the end of the file. read_exact_at relies on this to take a short count for the
    // end.
    while (done < n) {
      ssize_t got = ::pread(fd_.get(), buf + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error("read", path_));
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  IoResult<std::uint64_t> size() override {
    if (!whole_.empty()) return whole_.size();
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(os_error("stat", path_));
    return static_cast<std::uint64_t>(st.st_size);
  }
  const Slice& whole() const override { return whole_; }

 private:
  FdGuard fd_;
  fs::path path_;
  Slice whole_;  // the mapping, when the file is mapped
};

class OsWriteFile final : public WriteFile {
 public:
  OsWriteFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  IoResult<void> append(std::string_view bytes) override {
    // write may accept only part of the bytes; each pass drops what was taken and offers the rest.
    // After an error, some of them may already be in the file.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error("write", path_));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  IoResult<void> sync() override { return fsync_retrying(fd_.get(), path_); }
  IoResult<void> close() override {
    // Releasing first keeps the destructor from closing the same descriptor number again, and
    // makes a second close() succeed without doing anything.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(os_error("close", path_));
    return {};
  }

 private:
  FdGuard fd_;
  fs::path path_;
};

class OsFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<ReadFile>> open_read(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("open", path));
    return std::make_unique<OsReadFile>(fd, path);
  }
  IoResult<std::unique_ptr<ReadFile>> open_mapped(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("open", path));
    struct stat st {};
    // mmap rejects a length of 0, hence the size test. If fstat or mmap fails, fd is still open
    // and passes to the read file below.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      auto size = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        // The mapping needs no descriptor: a mapped file holds none open.
        ::close(fd);
        return std::make_unique<OsReadFile>(path, static_cast<const char*>(map), size);
      }
    }
    // An empty file, or one the kernel will not map (out of mappings): read it the usual way.
    return std::make_unique<OsReadFile>(fd, path);
  }
  IoResult<std::unique_ptr<WriteFile>> create(const fs::path& path, bool exclusive) override {
    // With O_EXCL an existing file gives EEXIST, which rewrite_atomic relies on to try another
    // name.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, FILE_MODE);
    if (fd < 0) return std::unexpected(os_error("create", path));
    return std::make_unique<OsWriteFile>(fd, path);
  }
  IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error("rename", from));
    return {};
  }
  IoResult<void> remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error("remove", path));
    return {};
  }
  IoResult<bool> exists(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a parent in the path is not a folder, so nothing can lie below it. Other
    // errors leave the question open and are returned.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(os_error("stat", path));
  }
  IoResult<void> create_dir_all(const fs::path& path) override {
    fs::path prefix;
    // Creates each prefix in turn: a/b/c makes a, then a/b, then a/b/c. Folders made before a
    // failure stay.
    for (const fs::path& part : path) {
      prefix /= part;
      if (::mkdir(prefix.c_str(), FOLDER_MODE) == 0) continue;
      if (errno != EEXIST) return std::unexpected(os_error("create folder", prefix));
      // EEXIST also comes when a plain file has the name. stat follows links, so a link to a
      // folder is accepted.
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0) return std::unexpected(os_error("stat", prefix));
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(IoError::from_errno(ENOTDIR, "create folder " + prefix.string()));
      }
    }
    return {};
  }
  IoResult<void> sync_dir(const fs::path& path) override {
    // Syncing a folder makes its entries durable, such as a name just renamed into it.
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error("open folder", path));
    return fsync_retrying(fd.get(), path);
  }
  IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(os_error("list", path));
    std::vector<DirEntry> out;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report the type here. lstat then tells it without following a
      // link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat((path / name).c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      out.push_back({std::move(name), is_dir});
    }
    // Saved first because closedir may change errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(IoError::from_errno(err, "list " + path.string()));
    return out;
  }
  IoResult<void> remove_dir_all(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("open folder", path));
    // The contents go first, since rmdir only takes an empty folder. remove_contents takes over fd
    // even when it fails, so it is not closed here.
    if (auto r = remove_contents(fd, path, 0); !r) return r;
    if (::rmdir(path.c_str()) != 0) return std::unexpected(os_error("remove folder", path));
    return {};
  }

 private:
  // Folders deeper than this are not removed: the walk keeps one descriptor per level.
  static constexpr int MAX_DEPTH = 64;

  // Empties the folder open as `fd` (taken over), working relative to it so that nothing
  // renamed or replaced by a link meanwhile leads the walk out of the folder.
  static IoResult<void> remove_contents(int fd, const fs::path& path, int depth) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return std::unexpected(os_error("list", path));
    }
    // From here the directory stream owns fd, and closedir ends both on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    for (;;) {
      // readdir returns null both at the end and on failure. errno tells them apart only if
      // cleared before each call, as other calls in the loop may have set it.
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(os_error("list", path));
        return {};
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(os_error("stat", path / name));
      }
      // The status is that of the entry itself, so a link to a folder lands here and only the link
      // is unlinked.
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0) {
          return std::unexpected(os_error("remove", path / name));
        }
        continue;
      }
      // The starting folder has depth 0, so depths 0 to 63 are entered and a subfolder found at
      // depth 63 gives ELOOP. Entries removed before that stay removed.
      if (depth + 1 >= MAX_DEPTH) {
        return std::unexpected(IoError::from_errno(ELOOP, "remove folder " + path.string()));
      }
      int child =
          ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return std::unexpected(os_error("open folder", path / name));
      if (auto r = remove_contents(child, path / name, depth + 1); !r) return r;
      if (::unlinkat(::dirfd(dir), e->d_name, AT_REMOVEDIR) != 0) {
        return std::unexpected(os_error("remove folder", path / name));
      }
    }
  }
};

// Null when no replacement is installed; current() then falls back to os().
std::atomic<FileSystem*> installed{nullptr};

}  // namespace

// Returns a reference, so one empty slice that lives as long as the program serves all files
// without a mapping.
const Slice& ReadFile::whole() const {
  static const Slice none;
  return none;
}

IoResult<void> ReadFile::read_exact_at(std::uint64_t offset, char* buf, std::size_t n) {
  auto got = read_at(offset, buf, n);
  if (!got) return std::unexpected(got.error());
  if (*got != n) return std::unexpected(IoError::eof());
  return {};
}

IoResult<std::string> FileSystem::read_file(const fs::path& path) {
  auto file = open_read(path);
  if (!file) return std::unexpected(file.error());
  auto size = (*file)->size();
  if (!size) return std::unexpected(size.error());
  std::string out(*size, '\0');
  auto got = (*file)->read_at(0, out.data(), out.size());
  if (!got) return std::unexpected(got.error());
  // The file may have shrunk after its size was taken, so the string is cut to the bytes really
  // read. Bytes added since then are not read.
  out.resize(*got);
  return out;
}

FileSystem& os() {
  static OsFileSystem instance;
  return instance;
}

FileSystem& current() {
  FileSystem* fs = installed.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : os();
}

// Keeps only a pointer, so fs must outlive this object. The previous file system is put back at
// the end, which lets scopes nest as long as they end in reverse order.
ScopedFileSystem::ScopedFileSystem(FileSystem& fs)
    : previous_(installed.exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { installed.store(previous_, std::memory_order_release); }

std::optional<std::uint64_t> parse_decimal_id(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying. For 18446744073709551615 the last digit is 5 and the
    // limit 1844674407370955161 equals id, so it passes; a last digit of 6 lowers the limit by one
    // and is refused.
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

IoResult<void> rewrite_atomic(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path();
  // A bare file name has no folder part in which to put the temporary file, so callers must pass a
  // path such as dir/name.
  if (folder.empty()) fatal("should have a parent");
  FileSystem& files = current();

  static constexpr char ALPHABET[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread needs no lock. Names may clash, because the exclusive create below
  // notices it and the loop draws another.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::unique_ptr<WriteFile> file;
  fs::path tmp;
  for (;;) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += ALPHABET[rng() % (sizeof(ALPHABET) - 1)];
    tmp = folder / name;
    auto created = files.create(tmp, true);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (created.error().os_code != EEXIST) return std::unexpected(created.error());
  }

  // Failures from the append to the rename end here: the temporary file is closed and removed, and
  // the first error is returned whatever the removal gives.
  auto fail = [&](IoError e) -> IoResult<void> {
    file.reset();
    (void)files.remove(tmp);
    return std::unexpected(std::move(e));
  };
  if (auto r = file->append(bytes); !r) return fail(r.error());
  // Synced before the rename, or a crash could leave the final name on data that never reached the
  // disk.
  if (auto r = file->sync(); !r) return fail(r.error());
  if (auto r = file->close(); !r) return fail(r.error());
  file.reset();
  if (auto r = files.rename(tmp, path); !r) return fail(r.error());
  // The rename is durable only once the folder is synced. The temporary name is gone by now, so
  // fail() would have nothing to remove.
  return files.sync_dir(folder);
}

BufferedWriter::BufferedWriter(std::unique_ptr<WriteFile> file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity) {
  buffer_.reserve(capacity);
}

IoResult<void> BufferedWriter::write(std::string_view bytes) {
  // Counts bytes as they are handed in, so position() includes those still in the buffer.
  position_ += bytes.size();
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return {};
  }
  // Flushing first keeps the bytes in order. With capacity 8 and 6 bytes held, 2 more fit, 3 more
  // are buffered after a flush, and 8 or more go straight to the file.
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= capacity_) return file_->append(bytes);
  buffer_.append(bytes);
  return {};
}

IoResult<void> BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = file_->append(buffer_);
  buffer_.clear();
  return r;
}

IoResult<void> BufferedWriter::sync() {
  if (auto r = flush(); !r) return r;
  return file_->sync();
}

IoResult<void> BufferedWriter::close() {
  if (auto r = flush(); !r) return r;
  return file_->close();
}

BufferedReader::BufferedReader(ReadFile& file, std::uint64_t offset, std::size_t capacity)
    : file_(file), buffer_offset_(offset), buffer_(capacity, '\0') {}

// Hands out what the buffer still holds, then refills it or reads past it. With capacity 8, 5
// bytes left and n 7, it copies 5, refills, copies 2 and leaves pos_ at 2.
IoResult<void> BufferedReader::read_exact(char* out, std::size_t n) {
  if (n == 0) return {};
  std::size_t have = std::min(n, len_ - pos_);
  std::memcpy(out, buffer_.data() + pos_, have);
  pos_ += have;
  out += have;
  n -= have;
  if (n == 0) return {};
  // The buffer is used up: start it anew at the next byte.
  buffer_offset_ += len_;
  pos_ = len_ = 0;
  // A rest at least as long as the buffer goes straight into out, which saves a copy. pos_ and
  // len_ stay 0, so buffer_offset_ alone gives the position.
  if (n >= buffer_.size()) {
    auto got = file_.read_at(buffer_offset_, out, n);
    if (!got) return std::unexpected(got.error());
    buffer_offset_ += *got;
    if (*got != n) return std::unexpected(IoError::eof());
    return {};
  }
  auto got = file_.read_at(buffer_offset_, buffer_.data(), buffer_.size());
  if (!got) return std::unexpected(got.error());
  len_ = *got;
  if (len_ < n) {
    // The bytes that did arrive count as used, so position() stands at the end of the file, as
    // after a short direct read.
    pos_ = len_;
    return std::unexpected(IoError::eof());
  }
  std::memcpy(out, buffer_.data(), n);
  pos_ = n;
  return {};
}

}  // namespace brindle::file
