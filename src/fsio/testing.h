#pragma once
// fsio::testing::FaultyFileSystem, for tests: another file system (the operating system's unless
// given) with failures where the test wants them. Every operation first asks `fail` with its
// kind and path; true makes it fail with `error` (EIO unless set; "injected failure at PATH")
// without touching the file. Operations are counted per kind. `fail_after_rename` makes a rename
// fail once it has been done, as when the error comes back from the disk after the change: the name
// the caller sees as failed to move has moved all the same. `delay` runs before each operation that
// is not failed: a sleep there makes a slow disk, a wait for the test's word a stalled one.
//
//   auto faulty = std::make_shared<fsio::testing::FaultyFileSystem>();
//   faulty->fail = [](Op op, const auto& path) { return op == Op::Rename; };
//   tree config .file_system(faulty) ...
//
// It is owned by shared pointers (its files hold one). `fail` and `delay` are read without a lock:
// set them while nothing runs on the file system.

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

#include "fsio/file_system.h"

namespace fsio::testing {

class FaultyFileSystem : public FileSystem, public std::enable_shared_from_this<FaultyFileSystem> {
 public:
  enum class Op : std::uint8_t {
    OpenRead,     // open_read, open_mapped
    Read,         // read_at of a read file
    Create,       // create
    OpenWrite,    // open_write
    Write,        // append, write_at
    Sync,         // sync of a file
    Truncate,     // truncate
    Preallocate,  // preallocate
    Rename,       // rename, asked with the destination
    Remove,       // remove, remove_dir_all
    SyncDir,      // sync_dir
    List,         // list_dir
    Lock,         // lock
    SetMode,      // set_mode
    Count
  };
  using FileSystem::create;

  explicit FaultyFileSystem(std::shared_ptr<FileSystem> base = os()) : base_(std::move(base)) {}

  std::function<bool(Op, const std::filesystem::path&)> fail = [](Op, const auto&) {
    return false;
  };
  // Asked after a rename that worked, with its destination.
  std::function<bool(const std::filesystem::path&)> fail_after_rename = [](const auto&) {
    return false;
  };
  // Run on the thread of each operation that `fail` lets through, before the operation.
  std::function<void(Op, const std::filesystem::path&)> delay = [](Op, const auto&) {};
  int error = EIO;
  // Fails nothing from now on.
  void heal() {
    fail = [](Op, const auto&) { return false; };
    fail_after_rename = [](const auto&) { return false; };
  }
  // False: files open mapped are read like any other (where a file system can't map them).
  bool map_files = true;
  // False: no space can be reserved for files, as on a file system that can't (preallocate says
  // so), so that they are written rather than mapped where that is the choice.
  bool reserve_space = true;
  // False: syncs that are not failed return at once, as if the disk had taken the bytes: for
  // tests that never lose power and must be quick.
  bool real_syncs = true;

  std::uint64_t count(Op op) const { return counts_[static_cast<std::size_t>(op)].load(); }

  IoResult<std::unique_ptr<ReadFile>> open_read(const std::filesystem::path& p) override {
    if (ask(Op::OpenRead, p)) return injected(p);
    return wrap_read(base_->open_read(p), p);
  }
  IoResult<std::unique_ptr<ReadFile>> open_mapped(const std::filesystem::path& p) override {
    if (ask(Op::OpenRead, p)) return injected(p);
    return wrap_read(map_files ? base_->open_mapped(p) : base_->open_read(p), p);
  }
  IoResult<std::unique_ptr<WriteFile>> create(const std::filesystem::path& p, bool exclusive,
                                              unsigned mode) override {
    if (ask(Op::Create, p)) return injected(p);
    return wrap_write(base_->create(p, exclusive, mode), p);
  }
  IoResult<std::unique_ptr<WriteFile>> open_write(const std::filesystem::path& p) override {
    if (ask(Op::OpenWrite, p)) return injected(p);
    return wrap_write(base_->open_write(p), p);
  }
  IoResult<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (ask(Op::Rename, b)) return injected(b);
    auto r = base_->rename(a, b);
    if (r && fail_after_rename(b)) return injected(b);
    return r;
  }
  IoResult<void> remove(const std::filesystem::path& p) override {
    if (ask(Op::Remove, p)) return injected(p);
    return base_->remove(p);
  }
  IoResult<bool> exists(const std::filesystem::path& p) override { return base_->exists(p); }
  IoResult<std::uint64_t> file_size(const std::filesystem::path& p) override {
    return base_->file_size(p);
  }
  IoResult<void> create_dir_all(const std::filesystem::path& p) override {
    return base_->create_dir_all(p);
  }
  IoResult<void> sync_dir(const std::filesystem::path& p) override {
    if (ask(Op::SyncDir, p)) return injected(p);
    if (!real_syncs) return {};
    return base_->sync_dir(p);
  }
  IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& p) override {
    if (ask(Op::List, p)) return injected(p);
    return base_->list_dir(p);
  }
  IoResult<void> remove_dir_all(const std::filesystem::path& p) override {
    if (ask(Op::Remove, p)) return injected(p);
    return base_->remove_dir_all(p);
  }
  IoResult<std::unique_ptr<FileLock>> lock(const std::filesystem::path& p) override {
    if (ask(Op::Lock, p)) return injected(p);
    return base_->lock(p);
  }
  IoResult<std::optional<unsigned>> mode(const std::filesystem::path& p) override {
    return base_->mode(p);
  }
  IoResult<void> set_mode(const std::filesystem::path& p, unsigned mode) override {
    if (ask(Op::SetMode, p)) return injected(p);
    return base_->set_mode(p, mode);
  }
  IoResult<std::filesystem::path> follow_links(const std::filesystem::path& p) override {
    return base_->follow_links(p);
  }

 private:
  bool ask(Op op, const std::filesystem::path& p) {
    counts_[static_cast<std::size_t>(op)].fetch_add(1);
    if (fail(op, p)) return true;
    delay(op, p);
    return false;
  }
  std::unexpected<IoError> injected(const std::filesystem::path& p) const {
    return std::unexpected(IoError::from_errno(error, "injected failure at " + p.string()));
  }

  class Read final : public ReadFile {
   public:
    Read(std::unique_ptr<ReadFile> f, std::filesystem::path p, std::shared_ptr<FaultyFileSystem> fs)
        : f_(std::move(f)), p_(std::move(p)), fs_(std::move(fs)) {}
    IoResult<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) override {
      if (fs_->ask(Op::Read, p_)) return fs_->injected(p_);
      return f_->read_at(offset, buf, n);
    }
    IoResult<std::uint64_t> size() override { return f_->size(); }
    const Slice& whole() const override { return f_->whole(); }

   private:
    std::unique_ptr<ReadFile> f_;
    std::filesystem::path p_;
    std::shared_ptr<FaultyFileSystem> fs_;
  };

  class Write final : public WriteFile {
   public:
    Write(std::unique_ptr<WriteFile> f, std::filesystem::path p,
          std::shared_ptr<FaultyFileSystem> fs)
        : f_(std::move(f)), p_(std::move(p)), fs_(std::move(fs)) {}
    IoResult<void> append(std::string_view b) override {
      if (fs_->ask(Op::Write, p_)) return fs_->injected(p_);
      return f_->append(b);
    }
    IoResult<void> write_at(std::uint64_t offset, std::string_view b) override {
      if (fs_->ask(Op::Write, p_)) return fs_->injected(p_);
      return f_->write_at(offset, b);
    }
    IoResult<void> sync(SyncMode mode) override {
      if (fs_->ask(Op::Sync, p_)) return fs_->injected(p_);
      if (!fs_->real_syncs) return {};
      return f_->sync(mode);
    }
    IoResult<void> truncate(std::uint64_t length) override {
      if (fs_->ask(Op::Truncate, p_)) return fs_->injected(p_);
      return f_->truncate(length);
    }
    IoResult<bool> preallocate(std::uint64_t offset, std::uint64_t length) override {
      if (fs_->ask(Op::Preallocate, p_)) return fs_->injected(p_);
      if (!fs_->reserve_space) return false;
      return f_->preallocate(offset, length);
    }
    IoResult<std::uint64_t> size() override { return f_->size(); }
    IoResult<void> close() override { return f_->close(); }

   private:
    std::unique_ptr<WriteFile> f_;
    std::filesystem::path p_;
    std::shared_ptr<FaultyFileSystem> fs_;
  };

  IoResult<std::unique_ptr<ReadFile>> wrap_read(IoResult<std::unique_ptr<ReadFile>> f,
                                                const std::filesystem::path& p) {
    if (!f) return f;
    return std::make_unique<Read>(std::move(*f), p, shared_from_this());
  }
  IoResult<std::unique_ptr<WriteFile>> wrap_write(IoResult<std::unique_ptr<WriteFile>> f,
                                                  const std::filesystem::path& p) {
    if (!f) return f;
    return std::make_unique<Write>(std::move(*f), p, shared_from_this());
  }

  std::shared_ptr<FileSystem> base_;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Op::Count)> counts_{};
};

}  // namespace fsio::testing
