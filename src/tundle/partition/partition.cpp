/*
 * Opens a partition's tree, reads it and seals its memtables through shared handles, and removes
 * the folder of a deleted partition with its last owner. It also keeps the flushed marker:
 * read_flushed_seqno loads the file, adopt_flushed_marker decides whether its seqno counts, and
 * record_flushed_seqno replaces the file and raises the value in memory, which flushed_seqno
 * combines with the tree's own. That value is held as the seqno plus one, so that 0 can mean that
 * nothing was recorded.
 */
#include "tundle/partition/partition.h"

#include <algorithm>
#include <cstring>

#include "fsio/whole_file.h"
#include "sedgeline/coding.h"
#include "tundle/keyspace_inner.h"
#include "tundle/tracked_snapshot.h"
#include "tundle/upkeep.h"
#include "tundle/version.h"

namespace tundle::partition {

// Explicit ranges keep the answer independent of the locale, unlike std::isalnum. The bytes of a
// non-ASCII UTF-8 character match none of them.
bool is_valid_partition_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '#' || c == '$';
  });
}

std::filesystem::path partition_folder(const std::filesystem::path& keyspace,
                                       std::string_view name) {
  return keyspace / "partitions" / name;
}

std::filesystem::path PartitionHandleInner::folder() const {
  return partition_folder(config.path(), name);
}

// Runs when the last owner lets go, so a partition marked deleted keeps its files while a handle
// to it is still held. Errors are dropped, as a destructor has no caller to return them to.
PartitionHandleInner::~PartitionHandleInner() {
  if (!is_deleted.load()) return;
  const auto dir = folder();
  fsio::FileSystem& files = *config.file_system();
  // The manifest goes first: a removal cut short after it leaves a folder without a manifest, not
  // one with a manifest and half its files.
  if (files.exists(dir / "manifest").value_or(false)) (void)files.remove(dir / "manifest");
  (void)files.remove_dir_all(dir);
}

const std::string& PartitionHandle::name() const { return inner_->name; }
const sedgeline::tree::Tree& PartitionHandle::tree() const { return inner_->tree.index_tree(); }
const sedgeline::any_tree::AnyTree& PartitionHandle::any_tree() const { return inner_->tree; }
bool PartitionHandle::is_deleted() const { return inner_->is_deleted.load(); }

std::optional<sedgeline::SeqNo> PartitionHandle::flushed_seqno() const {
  std::optional<sedgeline::SeqNo> persisted = tree().get_highest_persisted_seqno();
  sedgeline::SeqNo recorded = inner_->recorded_flushed_plus_one.load();
  // With 43 recorded and 40 persisted the answer is 42. With 0 recorded the tree's answer stands,
  // absent or not.
  if (recorded == 0) return persisted;
  return std::max(persisted.value_or(0), recorded - 1);
}

Result<std::optional<brindle::Slice>> PartitionHandle::get(std::string_view key,
                                                           sedgeline::SeqNo seqno) const {
  auto placed = [&](sedgeline::error::Error e) {
    return std::unexpected(error::in_partition(std::move(e), "reading", name()));
  };
  // A blob tree's values may lie in its value log, so the read goes through the blob tree itself;
  // tree() would give only its index.
  if (const auto* blob = std::get_if<sedgeline::blob_tree::BlobTree>(&inner_->tree.kind)) {
    auto value = blob->get(key, seqno);
    if (!value) return placed(std::move(value.error()));
    return std::move(*value);
  }
  auto entry = tree().get_visible_entry(key, seqno);
  if (!entry) return placed(std::move(entry.error()));
  if (!*entry) return std::nullopt;
  return std::move((*entry)->value);
}

tracked_snapshot::TrackedSnapshot PartitionHandle::snapshot_at(sedgeline::SeqNo instant) const {
  // Registered before the snapshot is built, and moved into the result so that the registration
  // lives with the view.
  auto nonce = snapshot_nonce::SnapshotNonce::at(inner_->keyspace->snapshot_tracker(), instant);
  return {sedgeline::snapshot::Snapshot{inner_->tree, instant}, std::move(nonce)};
}

Result<bool> PartitionHandle::rotate_memtable() const {
  keyspace::KeyspaceInner& ks = *inner_->keyspace;
  // Held across the seal and the change of journal, so that no write is journaled between the two.
  // The locks are taken in the order writer, journal manager, flush manager; taking them the other
  // way round elsewhere could deadlock.
  auto writer = ks.journal().get_writer();
  auto sealed = tree().rotate_memtable();
  if (!sealed) return false;

  auto journal_manager = ks.lock_journal_manager();
  auto rotated = upkeep::rotate_journal(ks, *writer, *journal_manager);
  // The memtable is sealed either way; it must be flushed either way. Without a new journal its
  // writes stay in the active journal, which the monitor seals once a rotation works again.
  {
    auto flush_manager = ks.lock_flush_manager();
    flush_manager->enqueue_task(
        inner_->name, std::make_shared<flush::manager::Task>(
                          flush::manager::Task{sealed->first, std::move(sealed->second), *this}));
  }
  // The task is queued and both locks are let go before the release, so a thread it wakes finds
  // the task and need not wait for them.
  journal_manager.unlock();
  writer.unlock();
  ks.flush_semaphore().release();
  if (!rotated) return std::unexpected(rotated.error());
  return true;
}

// Caches, descriptor table and file system come from the keyspace's config, the rest from the
// partition's stored options. The memtable size, compaction strategy and journal setting are not
// passed to the tree here.
Result<sedgeline::any_tree::AnyTree> open_tree(const std::filesystem::path& folder,
                                               const options::CreateOptions& o,
                                               const config::Config& config,
                                               fsio::Leftovers& leftovers) {
  auto tree_config = sedgeline::config::Config::create(folder);
  tree_config.descriptor_table(config.descriptor_table())
      .block_cache(config.block_cache())
      .blob_cache(config.blob_cache())
      .file_system(config.file_system())
      .data_block_size(o.data_block_size)
      .index_block_size(o.index_block_size)
      .level_count(o.level_count)
      .compression(o.compression);
  if (o.kv_separation) {
    tree_config.blob_file_target_size(o.kv_separation->file_target_size)
        .blob_file_separation_threshold(o.kv_separation->separation_threshold)
        .blob_compression(o.kv_separation->compression);
  }
  tree_config.bloom_bits_per_key(o.bloom_bits_per_key);
  // The tree type alone decides the kind: a standard tree with kv_separation set still opens as a
  // standard one.
  if (o.tree_type == options::TreeType::Blob) {
    TUNDLE_TRY(blob_tree, tree_config.open_as_blob_tree(leftovers));
    return sedgeline::any_tree::AnyTree(std::move(blob_tree));
  }
  TUNDLE_TRY(tree, tree_config.open(leftovers));
  return sedgeline::any_tree::AnyTree(std::move(tree));
}

Result<std::optional<flushed::Marker>> read_flushed_seqno(fsio::FileSystem& files,
                                                          const std::filesystem::path& folder) {
  const auto path = folder / FLUSHED_FILE;
  // A missing file is a normal answer, but a failure to find out is returned as an error and not
  // taken for absence.
  TUNDLE_TRY(present, files.exists(path));
  if (!present) return std::nullopt;
  TUNDLE_TRY(bytes, files.read_file(path));
  TUNDLE_TRY(marker, flushed::decode(bytes));
  return marker;
}

Result<void> record_flushed_seqno(const PartitionHandle& partition, sedgeline::SeqNo seqno) {
  auto& recorded = partition.inner().recorded_flushed_plus_one;
  // The value is one above the recorded seqno: after 42 it is 43, and calls with 42 or less return
  // without writing.
  if (recorded.load() > seqno) return {};
  // File first, memory second: when the replacement fails, the value in memory does not claim a
  // seqno the file lacks, and a later call tries again.
  TUNDLE_CHECK(fsio::replace_file(*partition.inner().config.file_system(),
                                  partition.inner().folder() / FLUSHED_FILE,
                                  flushed::encode(seqno)));
  sedgeline::SeqNo current = recorded.load();
  // Only raises the value. A failed exchange reloads `current`, so the loop ends when another
  // thread has stored a higher one.
  while (current < seqno + 1 && !recorded.compare_exchange_weak(current, seqno + 1)) {
  }
  return {};
}

Result<void> adopt_flushed_marker(const PartitionHandle& partition,
                                  const std::optional<flushed::Marker>& marker,
                                  fsio::Leftovers& leftovers) {
  if (!marker) return {};
  if (marker->checked) {
    // Needs no write, since the file already holds this seqno in the checked form.
    partition.inner().recorded_flushed_plus_one.store(marker->seqno + 1);
    return {};
  }
  // An unchecked marker's seqno is passed over for the tree's own: one that says 90 over segments
  // up to 40 is written again with 40.
  if (auto persisted = partition.tree().get_highest_persisted_seqno()) {
    return record_flushed_seqno(partition, *persisted);
  }
  // Garbage by the tree's levels, which name no segment.
  const auto folder = partition.inner().folder();
  // Handed to `leftovers` instead of removed here, so that an open failing later still has the
  // file. Nothing is recorded in memory either.
  leftovers.add(folder / FLUSHED_FILE, folder);
  return {};
}

}  // namespace tundle::partition
