#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "fsio/file_system.h"
#include "sedgeline/error.h"

namespace sedgeline::descriptor_table {

struct TreeSegmentId {
  std::uint64_t tree_id;
  std::uint64_t segment_id;
  friend bool operator==(const TreeSegmentId&, const TreeSegmentId&) = default;
};

// One open read handle of a segment file; a holder gets it exclusively through a guard.
struct FileDescriptorWrapper {
  std::unique_ptr<fsio::ReadFile> file;
  std::atomic<bool> in_use{false};
};

class DescriptorGuard {
 public:
  explicit DescriptorGuard(std::shared_ptr<FileDescriptorWrapper> w) : wrapper_(std::move(w)) {}
  DescriptorGuard(DescriptorGuard&&) noexcept = default;
  DescriptorGuard& operator=(DescriptorGuard&&) noexcept = default;
  ~DescriptorGuard() {
    if (wrapper_) wrapper_->in_use.store(false, std::memory_order_release);
  }
  fsio::ReadFile& file() const { return *wrapper_->file; }

 private:
  std::shared_ptr<FileDescriptorWrapper> wrapper_;
};

// Bounded set of open segment files shared by the trees of a database. Each registered file is
// closed, or open with `concurrency` handles; opening a file beyond `limit` handles closes the
// files opened longest ago (handles lent out stay open until their guard is released).
//
// Lock order: the table lock, then the queue mutex, then a file's descriptor-list lock.
class FileDescriptorTable {
 public:
  FileDescriptorTable(std::size_t limit, std::size_t concurrency);
  static std::shared_ptr<FileDescriptorTable> create(std::size_t limit, std::size_t concurrency) {
    return std::make_shared<FileDescriptorTable>(limit, concurrency);
  }

  // Registers the file, opened through `files` when it is accessed.
  void insert(const std::filesystem::path& path, TreeSegmentId id,
              std::shared_ptr<fsio::FileSystem> files);
  // A handle of the file, or nothing when the id is not registered. Waits (yielding) while every
  // handle of an open file is lent out.
  Result<std::optional<DescriptorGuard>> access(TreeSegmentId id);
  void remove(TreeSegmentId id);
  // Closes every file (handles lent out stay open until released).
  void clear();

  std::size_t open_handle_count() const { return open_count_.load(); }
  std::size_t limit() const { return limit_; }
  std::size_t concurrency() const { return concurrency_; }

 private:
  struct FileHandle {
    std::filesystem::path path;
    std::shared_ptr<fsio::FileSystem> files;
    std::shared_mutex lock;
    std::vector<std::shared_ptr<FileDescriptorWrapper>> descriptors;
  };
  struct IdHash {
    std::size_t operator()(const TreeSegmentId& id) const noexcept {
      return std::hash<std::uint64_t>{}(id.tree_id * 0x9e3779b97f4a7c15ULL ^ id.segment_id);
    }
  };
  enum class Fast { Guard, Absent, Closed, Busy };

  Fast try_fast(TreeSegmentId id, std::optional<DescriptorGuard>& out);
  void refresh(TreeSegmentId id);  // queue mutex held

  mutable std::shared_mutex lock_;
  std::unordered_map<TreeSegmentId, std::unique_ptr<FileHandle>, IdHash> files_;
  std::mutex queue_mutex_;
  std::deque<TreeSegmentId> lru_;
  std::atomic<std::size_t> open_count_{0};
  std::size_t limit_;
  std::size_t concurrency_;
};

}  // namespace sedgeline::descriptor_table
