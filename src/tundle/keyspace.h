#pragma once

#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "fsio/file_system.h"
#include "tundle/config.h"
#include "tundle/error.h"
#include "tundle/keyspace_inner.h"
#include "tundle/partition/options.h"

namespace tundle::keyspace {

// A handle to one open keyspace; copies share it. When the last handle goes, the background
// threads are stopped and joined, the journal is written out and synced, and the folder lock is
// released.
class Keyspace {
 public:
  // Creates the keyspace in an empty (or missing) folder, or recovers the one it holds, then
  // starts the background threads.
  static Result<Keyspace> open(config::Config config);

  // The open partition of that name, or a new one created with `options` (which an existing
  // partition ignores). A name outside the allowed characters stops the process.
  Result<partition::PartitionHandle> open_partition(std::string_view name,
                                                    const partition::options::CreateOptions& o);

  const std::shared_ptr<KeyspaceInner>& inner() const { return owner_->inner; }
  // Threads started for this keyspace (flusher, compaction, syncer, monitor).
  std::size_t thread_count() const { return owner_->threads.size(); }

 private:
  // Held while the keyspace is open: one open keyspace per folder, in any process.
  using FolderLock = std::unique_ptr<fsio::FileLock>;
  // Holds what only the handles own: the threads and the folder lock.
  struct Owner {
    Owner(std::shared_ptr<KeyspaceInner> i, FolderLock l)
        : inner(std::move(i)), lock(std::move(l)) {}
    ~Owner();
    std::shared_ptr<KeyspaceInner> inner;
    std::vector<std::thread> threads;
    FolderLock lock;
  };
  explicit Keyspace(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  static Result<Keyspace> create(config::Config config, FolderLock lock);
  static Result<Keyspace> recover(config::Config config, FolderLock lock);
  Result<void> spawn_threads();
  void spawn(const char* name, void (*body)(std::shared_ptr<KeyspaceInner>));

  std::shared_ptr<Owner> owner_;
};

}  // namespace tundle::keyspace
