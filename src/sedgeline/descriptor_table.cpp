/*
 * Lends out read handles of registered files while bounding how many the table holds open. An
 * access first tries to claim a free handle under shared locks; when the file is closed, it takes
 * the table exclusively, opens a set of handles and closes other files to get back within the
 * limit. A lent handle is shared with its guard and outlives its removal from the table, while
 * open_count_ covers just those still listed. Dropped handles move into locals declared before the
 * locks, so files close after unlocking.
 */
#include "sedgeline/descriptor_table.h"

#include <algorithm>
#include <thread>

#include "sedgeline/fatal.h"

namespace sedgeline::descriptor_table {

FileDescriptorTable::FileDescriptorTable(std::size_t limit, std::size_t concurrency)
    : limit_(limit), concurrency_(concurrency) {
  // With concurrency at most limit, one file's full set fits by itself, so closing the others is
  // enough to bring the count within the limit.
  if (concurrency == 0 || concurrency > limit)
    fatal("descriptor table needs 1 <= concurrency <= limit");
  files_.reserve(100);
}

// Keeps an id in the queue at most once, newest at the back: refreshing A in A, B, C gives B, C,
// A. Lending from an already open file does not come here, so the order ignores such use.
void FileDescriptorTable::refresh(TreeSegmentId id) {
  lru_.erase(std::remove(lru_.begin(), lru_.end(), id), lru_.end());
  lru_.push_back(id);
}

void FileDescriptorTable::insert(const std::filesystem::path& path, TreeSegmentId id,
                                 std::shared_ptr<fsio::FileSystem> files) {
  std::unique_ptr<FileHandle> old;  // closed after the locks
  auto handle = std::make_unique<FileHandle>();
  handle->path = path;
  handle->files = std::move(files);
  std::unique_lock lock(lock_);
  auto& slot = files_[id];
  if (slot) {
    std::unique_lock list(slot->lock);
    open_count_ -= slot->descriptors.size();
  }
  old = std::move(slot);
  slot = std::move(handle);
  std::lock_guard queue(queue_mutex_);
  refresh(id);
}

FileDescriptorTable::Fast FileDescriptorTable::try_fast(TreeSegmentId id,
                                                        std::optional<DescriptorGuard>& out) {
  std::shared_lock lock(lock_);
  auto it = files_.find(id);
  if (it == files_.end()) return Fast::Absent;
  std::shared_lock list(it->second->lock);
  if (it->second->descriptors.empty()) return Fast::Closed;
  for (const auto& w : it->second->descriptors) {
    bool expected = false;
    // Acquire pairs with the release store in the guard's destructor, so the new holder sees what
    // the previous one did with the handle.
    if (w->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      out.emplace(w);
      return Fast::Guard;
    }
  }
  return Fast::Busy;
}

Result<std::optional<DescriptorGuard>> FileDescriptorTable::access(TreeSegmentId id) {
  for (;;) {
    std::optional<DescriptorGuard> guard;
    switch (try_fast(id, guard)) {
      case Fast::Guard:
        return guard;
      case Fast::Absent:
        return std::nullopt;
      case Fast::Busy:
        std::this_thread::yield();
        continue;
      case Fast::Closed:
        break;
    }

    std::vector<std::shared_ptr<FileDescriptorWrapper>> closed;  // released after the locks
    std::unique_lock lock(lock_);
    std::lock_guard queue(queue_mutex_);
    // The shared locks were given up in between, so another thread may have removed or opened the
    // file; both are checked again.
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    FileHandle& handle = *it->second;
    std::shared_ptr<FileDescriptorWrapper> lent;
    {
      std::unique_lock list(handle.lock);
      if (!handle.descriptors.empty()) continue;  // another thread opened it meanwhile
      refresh(id);
      for (std::size_t i = 0; i < concurrency_; ++i) {
        auto opened = handle.files->open_mapped(handle.path);
        if (!opened) {
          // Keep what was opened and counted; a later access uses it.
          for (auto& w : handle.descriptors) w->in_use.store(false);
          // If the first open failed, the list is still empty and the next access tries again.
          return std::unexpected(error::Error(opened.error()));
        }
        auto w = std::make_shared<FileDescriptorWrapper>();
        w->file = std::move(*opened);
        // The last handle is marked in use before the locks go, which reserves it for this caller;
        // with concurrency 2 the first stays free for another thread.
        w->in_use.store(i + 1 == concurrency_);
        handle.descriptors.push_back(w);
        open_count_ += 1;
        if (i + 1 == concurrency_) lent = w;
      }
    }

    // Close the files opened longest ago until the count is within the limit, visiting each
    // queued file at most once.
    for (std::size_t visited = 0, n = lru_.size(); visited < n && open_count_ > limit_; ++visited) {
      // Say limit is 4, concurrency 2 and the queue A, B, C with C just opened, making 6 handles:
      // A moves to the back and closes, the count drops to 4 and the loop ends.
      TreeSegmentId victim = lru_.front();
      lru_.pop_front();
      lru_.push_back(victim);
      if (victim == id) continue;
      auto v = files_.find(victim);
      if (v == files_.end()) continue;
      std::unique_lock list(v->second->lock);
      open_count_ -= v->second->descriptors.size();
      for (auto& w : v->second->descriptors) closed.push_back(std::move(w));
      v->second->descriptors.clear();
    }
    return DescriptorGuard(std::move(lent));
  }
}

void FileDescriptorTable::remove(TreeSegmentId id) {
  std::unique_ptr<FileHandle> gone;
  std::unique_lock lock(lock_);
  if (auto it = files_.find(id); it != files_.end()) {
    {
      std::shared_lock list(it->second->lock);
      open_count_ -= it->second->descriptors.size();
    }
    gone = std::move(it->second);
    files_.erase(it);
  }
  std::lock_guard queue(queue_mutex_);
  lru_.erase(std::remove(lru_.begin(), lru_.end(), id), lru_.end());
}

// Files stay registered and queued, so the next access opens them again.
void FileDescriptorTable::clear() {
  std::vector<std::shared_ptr<FileDescriptorWrapper>> closed;
  std::unique_lock lock(lock_);
  for (auto& [id, handle] : files_) {
    std::unique_lock list(handle->lock);
    open_count_ -= handle->descriptors.size();
    for (auto& w : handle->descriptors) closed.push_back(std::move(w));
    handle->descriptors.clear();
  }
}

}  // namespace sedgeline::descriptor_table
