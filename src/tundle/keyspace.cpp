/*
 * Opens or creates a keyspace folder under a lock, hands out its partitions and runs its
 * background threads. `open` takes the lock, lets the version file decide between recovery and
 * creation, and starts the threads only once the keyspace is complete. The owner holds the lock,
 * the threads and the shared inner state; its destructor stops and joins the threads before it
 * takes that state apart.
 */
#include "tundle/keyspace.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "fsio/whole_file.h"
#include "tundle/compaction/worker.h"
#include "tundle/fatal.h"
#include "tundle/flush/worker.h"
#include "tundle/monitor.h"
#include "tundle/partition/partition.h"
#include "tundle/version.h"

namespace tundle::keyspace {

namespace fs = std::filesystem;

Keyspace::Owner::~Owner() {
  // The signal is set before the wake-ups; a thread woken first could find no signal and block
  // again.
  inner->stop_signal().set();
  // Threads blocked on a semaphore wake up, see the signal and end.
  inner->flush_semaphore().release(threads.size());
  inner->compaction_manager().wake(threads.size());
  // Everything below relies on no background thread running any more.
  for (auto& t : threads) t.join();
  threads.clear();

  inner->config().descriptor_table()->clear();
  if (inner->config().clean_path_on_drop()) {
    // A destructor has no caller to return an error to, so a failed removal is only printed.
    if (auto r = inner->config().file_system()->remove_dir_all(inner->config().path()); !r) {
      std::fprintf(stderr, "Failed to clean up path: %s - %s\n",
                   inner->config().path().string().c_str(), r.error().to_string().c_str());
    }
  }

  // Partition records and queued tasks refer back to these parts; dropping them here ends the
  // cycle. They are destroyed outside the locks.
  Partitions partitions;
  flush::manager::FlushManager flush_manager;
  std::deque<journal::manager::Item> sealed;
  // Each lock lasts for its own statement, while the swapped-out contents live until the
  // destructor returns.
  std::swap(partitions, *inner->lock_partitions());
  std::swap(flush_manager, *inner->lock_flush_manager());
  inner->compaction_manager().clear();
  inner->lock_journal_manager()->clear();
  if (inner->has_journal()) (void)inner->journal().flush();
}

Result<Keyspace> Keyspace::open(config::Config config) {
  fsio::FileSystem& files = *config.file_system();
  TUNDLE_CHECK(files.create_dir_all(config.path()));
  // The lock comes before the look at the version file, so two openers cannot both find a new
  // folder and create it.
  auto lock = files.lock(config.path() / "lock");
  if (!lock) {
    // Only a lock held elsewhere gets the message about another open keyspace; other errors are
    // passed on as they are.
    if (lock.error().os_code != EWOULDBLOCK) return std::unexpected(lock.error());
    return std::unexpected(fsio::IoError::from_errno(
        EWOULDBLOCK, "the database folder is in use by another open keyspace (lock " +
                         (config.path() / "lock").string() + ")"));
  }
  TUNDLE_TRY(has_version, files.exists(config.path() / "version"));
  auto keyspace = has_version ? recover(std::move(config), std::move(*lock))
                              : create(std::move(config), std::move(*lock));
  if (!keyspace) return keyspace;
  // If a thread cannot be started, the keyspace is dropped on return, and the owner's destructor
  // ends those already running once nothing else holds it.
  TUNDLE_CHECK(keyspace->spawn_threads());
  return keyspace;
}

Result<Keyspace> Keyspace::create(config::Config config, FolderLock lock) {
  const fs::path path = config.path();
  fsio::FileSystem& files = *config.file_system();
  TUNDLE_TRY(has_version, files.exists(path / "version"));
  if (has_version) fatal("keyspace folder should not hold a version file when it is created");
  const fs::path journals = path / "journals";
  const fs::path partitions = path / "partitions";
  TUNDLE_CHECK(files.create_dir_all(journals));
  TUNDLE_CHECK(files.create_dir_all(partitions));

  const fs::path first = journals / "0";
  // A creation that stopped before the version file was written is simply repeated at the next
  // open: the folders may exist already, and journal 0 is truncated.
  TUNDLE_TRY(writer, journal::writer::Writer::create_new(files, first));
  auto inner = std::make_shared<KeyspaceInner>(
      config, journal::manager::JournalManager::from_active(config.file_system(), first));
  inner->set_journal(std::make_unique<journal::Journal>(std::move(writer)));
  Keyspace keyspace(std::make_shared<Owner>(std::move(inner), std::move(lock)));

  // Written last: a folder without it is taken for a new one.
  std::string header;
  version::write_file_header(version::Version::V2, header);
  TUNDLE_CHECK(fsio::replace_file(files, path / "version", header));
  // The subfolders are synced for the names in them, such as that of journal 0, and the keyspace
  // folder for the names of the subfolders and the version file.
  TUNDLE_CHECK(files.sync_dir(journals));
  TUNDLE_CHECK(files.sync_dir(partitions));
  TUNDLE_CHECK(files.sync_dir(path));
  return keyspace;
}

Result<partition::PartitionHandle> Keyspace::open_partition(
    std::string_view name, const partition::options::CreateOptions& o) {
  if (!partition::is_valid_partition_name(name)) {
    fatal("assertion failed: is_valid_partition_name(name)");
  }
  const std::shared_ptr<KeyspaceInner>& ks = owner_->inner;
  // Held until the new handle is in the map, so two calls with the same name cannot both build the
  // partition.
  auto partitions = ks->lock_partitions();
  // A partition that is already open is returned as it is, and the options passed in are ignored.
  if (auto it = partitions->find(name); it != partitions->end()) return it->second;

  const fs::path folder = partition::partition_folder(ks->config().path(), name);
  fsio::FileSystem& files = *ks->config().file_system();
  // A folder that still carries the deletion marker is refused, not reused, so a new partition
  // never picks up the files of a deleted one.
  TUNDLE_TRY(deleted, files.exists(folder / partition::DELETED_MARKER));
  if (deleted) return std::unexpected(error::Error::partition_deleted());
  TUNDLE_CHECK(files.create_dir_all(folder));

  std::string record;
  sedgeline::coding::ByteWriter w(record);
  o.encode_into(w);
  TUNDLE_CHECK(fsio::write_file(files, folder / partition::CONFIG_FILE, record, false));

  // A folder made anew: what its lists leave out (nothing, as a rule) goes at once.
  fsio::Leftovers leftovers;
  TUNDLE_TRY(tree, partition::open_tree(folder, o, ks->config(), leftovers));
  TUNDLE_CHECK(leftovers.remove(files));
  // The folder's name is durable before anything is written to the table: replay skips what the
  // journal holds for a table it does not find.
  TUNDLE_CHECK(files.sync_dir(folder.parent_path()));
  partition::PartitionHandle handle(std::make_shared<partition::PartitionHandleInner>(
      std::string(name), o, ks->config(), std::move(tree), ks));
  // The map gets the handle only after every step on disk has succeeded; a failure before this
  // leaves the map unchanged, though the folder may remain.
  partitions->emplace(std::string(name), handle);
  return handle;
}

void Keyspace::spawn(const char* name, void (*body)(std::shared_ptr<KeyspaceInner>)) {
  std::shared_ptr<KeyspaceInner> inner = owner_->inner;
  // Counted before the thread exists, so that its own decrement at the end cannot come first; if
  // it cannot be started, the count is taken back below.
  inner->active_background_threads().fetch_add(1);
  try {
    owner_->threads.emplace_back([inner, body]() mutable {
      try {
        body(inner);
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the process without this message.
        fatal(std::string("background thread failed: ") + e.what());
      }
      inner->active_background_threads().fetch_sub(1);
    });
  } catch (...) {
    inner->active_background_threads().fetch_sub(1);
    throw;
  }
  // Linux takes at most 15 characters for a thread name, and the result is not checked, so names
  // passed in must stay that short.
  pthread_setname_np(owner_->threads.back().native_handle(), name);
}

Result<void> Keyspace::spawn_threads() {
  const std::shared_ptr<KeyspaceInner>& ks = owner_->inner;
  const config::Config& c = ks->config();
  try {
    // Any count above zero starts one flusher; with zero there is none, and no permits are
    // released for it.
    if (c.flush_workers() > 0) {
      spawn("flusher", &flush::worker::run_flusher);
      // The memtables recovery sealed are flushed at once.
      ks->flush_semaphore().release(ks->read_flush_manager()->get_partitions_with_tasks().size());
    }
    for (std::uint64_t i = 0; i < c.compaction_workers(); ++i) {
      spawn("compaction", &compaction::worker::run_compaction);
    }
    // Without a sync interval in the configuration there is no syncer thread.
    if (c.fsync_ms()) spawn("syncer", &monitor::run_syncer);
    spawn("monitor", &monitor::run_monitor);
  } catch (const std::system_error& e) {
    // The standard library throws when a thread cannot be started; its code becomes an ordinary
    // error here, and threads started before it stay with the owner to be joined.
    return std::unexpected(sedgeline::IoError::from_errno(e.code().value(), "spawn thread"));
  }
  return {};
}

}  // namespace tundle::keyspace
