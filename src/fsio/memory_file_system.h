/*
 * Serves files out of two public collections, a map from path to shared bytes and a set of
 * folders, which the caller fills before use. Paths are compared as written, with no lookup of "."
 * or "..", and a file's parent can be listed or synced only if it was put in the set too. An
 * opened file shares the bytes with the map, so it stays readable after its entry is replaced or
 * removed.
 */
#pragma once
// Files held in memory, for fuzz targets and tests that feed the file readers bytes of their own.
// MemoryFileSystem is a read-only tree: reading, listing and removing work; anything that would
// write fails with EROFS.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fsio/file_system.h"

namespace fsio {

// Reads a shared byte string as a file.
class MemoryFile : public ReadFile {
 public:
  // The slice gets the same shared pointer as its keeper, so the bytes last as long as the slice's
  // block does.
  explicit MemoryFile(std::shared_ptr<const std::string> bytes)
      : bytes_(bytes), whole_(Slice::adopt(*bytes, bytes)) {}
  IoResult<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    // Testing the offset first keeps the subtraction below from wrapping. With 10 bytes, a read of
    // 8 at offset 6 gets 4, and one at offset 10 gets 0, the end of the file.
    if (n == 0 || offset >= bytes_->size()) return 0;
    std::size_t got = std::min<std::size_t>(n, bytes_->size() - offset);
    std::memcpy(buf, bytes_->data() + offset, got);
    return got;
  }
  IoResult<std::uint64_t> size() override { return bytes_->size(); }
  const Slice& whole() const override { return whole_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  Slice whole_;
};

class MemoryFileSystem : public FileSystem {
 public:
  using FileSystem::create;

  std::map<std::filesystem::path, std::shared_ptr<const std::string>> files;
  std::set<std::filesystem::path> folders;

  void clear() {
    files.clear();
    folders.clear();
  }
  void add_file(const std::filesystem::path& p, std::string bytes) {
    // An existing path gets a new string; files already open keep the old one.
    files[p] = std::make_shared<const std::string>(std::move(bytes));
  }

  IoResult<std::unique_ptr<ReadFile>> open_read(const std::filesystem::path& p) override {
    auto it = files.find(p);
    if (it == files.end()) return fail(ENOENT, p);
    return std::make_unique<MemoryFile>(it->second);
  }
  IoResult<std::unique_ptr<WriteFile>> create(const std::filesystem::path& p, bool,
                                              unsigned) override {
    return fail(EROFS, p);
  }
  IoResult<std::unique_ptr<WriteFile>> open_write(const std::filesystem::path& p) override {
    return fail(EROFS, p);
  }
  IoResult<void> rename(const std::filesystem::path& p, const std::filesystem::path&) override {
    return fail(EROFS, p);
  }
  IoResult<void> remove(const std::filesystem::path& p) override {
    if (files.erase(p) == 0) return fail(ENOENT, p);
    return {};
  }
  IoResult<bool> exists(const std::filesystem::path& p) override {
    return files.contains(p) || folders.contains(p);
  }
  IoResult<std::uint64_t> file_size(const std::filesystem::path& p) override {
    auto it = files.find(p);
    if (it == files.end()) return fail(ENOENT, p);
    return it->second->size();
  }
  IoResult<void> create_dir_all(const std::filesystem::path& p) override {
    // A folder that is already there needs no write, so only a missing one fails.
    if (folders.contains(p)) return {};
    return fail(EROFS, p);
  }
  IoResult<void> sync_dir(const std::filesystem::path& p) override {
    if (!folders.contains(p)) return fail(ENOENT, p);
    return {};
  }
  IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& p) override {
    if (!folders.contains(p)) return fail(ENOENT, p);
    std::vector<DirEntry> out;
    for (const auto& [path, bytes] : files) {
      // Direct children only: listing "a" gives "a/b" but not "a/b/c".
      if (path.parent_path() == p) out.push_back({path.filename(), false, true});
    }
    for (const auto& path : folders) {
      if (path.parent_path() == p) out.push_back({path.filename(), true, false});
    }
    return out;
  }
  IoResult<void> remove_dir_all(const std::filesystem::path& p) override {
    // A path that is not in the set, a file's included, fails here before anything is erased.
    if (folders.erase(p) == 0) return fail(ENOTDIR, p);
    std::erase_if(files, [&](const auto& f) { return is_inside(f.first, p); });
    std::erase_if(folders, [&](const auto& f) { return is_inside(f, p); });
    return {};
  }
  IoResult<std::unique_ptr<FileLock>> lock(const std::filesystem::path& p) override {
    return fail(EROFS, p);
  }
  IoResult<std::optional<unsigned>> mode(const std::filesystem::path& p) override {
    if (files.contains(p)) return 0444u;
    if (folders.contains(p)) return 0555u;
    return std::nullopt;
  }
  IoResult<void> set_mode(const std::filesystem::path& p, unsigned) override {
    return fail(EROFS, p);
  }
  IoResult<std::filesystem::path> follow_links(const std::filesystem::path& p) override {
    return p;  // no links here
  }

 private:
  static bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Compares whole components, not text: against "a", "a/b" gives "b" and is inside, while "ab"
    // gives "../ab" and is not. The result is empty when no relative path exists, as between an
    // absolute and a relative one.
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  }
  // An unexpected value converts to an IoResult of whatever type the calling method returns.
  static std::unexpected<IoError> fail(int code, const std::filesystem::path& p) {
    return std::unexpected(IoError::from_errno(code, p.string()));
  }
};

}  // namespace fsio
