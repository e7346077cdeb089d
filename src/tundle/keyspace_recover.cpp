// Recovery of an existing keyspace folder: version check, journal and partition discovery, and
// replay of the journals into the partitions' memtables.
#include <algorithm>
#include <map>
#include <optional>

#include "tundle/fatal.h"
#include "tundle/journal/reader.h"
#include "tundle/keyspace.h"
#include "tundle/partition/partition.h"
#include "tundle/utf8.h"
#include "tundle/version.h"

namespace tundle::keyspace {

namespace {

namespace fs = std::filesystem;
using sedgeline::SeqNo;

Result<void> fail(std::string message) {
  return std::unexpected(sedgeline::IoError::from_errno(EINVAL, std::move(message)));
}

struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_regular = false;
};

Result<std::vector<Entry>> list(const fs::path& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec) {
      return std::unexpected(
          sedgeline::IoError::from_errno(type_ec.value(), "stat " + it->path().string()));
    }
    out.push_back(
        {it->path().filename().string(), fs::is_directory(status), fs::is_regular_file(status)});
  }
  if (ec)
    return std::unexpected(sedgeline::IoError::from_errno(ec.value(), "list " + folder.string()));
  return out;
}

struct JournalFiles {
  std::vector<std::pair<std::uint64_t, fs::path>> sealed;  // ascending
  std::optional<fs::path> active;
};

Result<JournalFiles> discover_journals(const fs::path& folder) {
  JournalFiles out;
  TUNDLE_TRY(present, file::exists(folder));
  if (!present) return out;
  TUNDLE_TRY(entries, list(folder));
  for (const auto& e : entries) {
    if (!e.is_regular) {
      TUNDLE_CHECK(fail("journals folder should only hold files: " + (folder / e.name).string()));
    }
    if (!utf8::is_valid(e.name)) TUNDLE_CHECK(fail("should be utf-8"));
    std::string_view name = e.name;
    if (name.ends_with(journal::manager::SEALED_SUFFIX)) {
      name.remove_suffix(journal::manager::SEALED_SUFFIX.size());
      auto id = journal::manager::parse_journal_id(name);
      if (!id) TUNDLE_CHECK(fail("should be valid journal ID"));
      out.sealed.emplace_back(*id, folder / e.name);
    } else {
      if (out.active) TUNDLE_CHECK(fail("should only have one active journal"));
      out.active = folder / e.name;
    }
  }
  std::sort(out.sealed.begin(), out.sealed.end());
  return out;
}

// Loads every finished partition of the folder; removes deleted and unfinished ones.
Result<void> discover_partitions(const std::shared_ptr<KeyspaceInner>& ks) {
  const fs::path folder = ks->config().path() / "partitions";
  TUNDLE_CHECK(file::create_dir_all(folder));
  TUNDLE_TRY(entries, list(folder));
  for (const auto& e : entries) {
    if (!e.is_dir) TUNDLE_CHECK(fail("Found stray file in partitions folder"));
    const fs::path dir = folder / e.name;
    TUNDLE_TRY(deleted, file::exists(dir / partition::DELETED_MARKER));
    TUNDLE_TRY(has_manifest, file::exists(dir / "manifest"));
    if (deleted || !has_manifest) {
      if (has_manifest) TUNDLE_CHECK(file::remove_file(dir / "manifest"));
      TUNDLE_CHECK(file::remove_dir_all(dir));
      continue;
    }
    if (!utf8::is_valid(e.name)) TUNDLE_CHECK(fail("should be valid partition name"));

    TUNDLE_TRY(record, file::read_file(dir / partition::CONFIG_FILE));
    sedgeline::coding::ByteReader r(record);
    TUNDLE_TRY(options, partition::options::CreateOptions::decode_from(r));
    TUNDLE_TRY(blobs, file::exists(dir / "blobs"));
    if (blobs) options.tree_type = partition::options::TreeType::Blob;
    TUNDLE_TRY(tree, partition::open_tree(dir, options, ks->config()));
    TUNDLE_TRY(flushed, partition::read_flushed_seqno(dir));
    auto inner = std::make_shared<partition::PartitionHandleInner>(
        e.name, std::move(options), ks->config(), std::move(tree), ks);
    if (flushed) inner->recorded_flushed_plus_one.store(*flushed + 1);
    ks->lock_partitions()->emplace(e.name, partition::PartitionHandle(std::move(inner)));
  }
  return {};
}

// A partition that a journal writes to, as replay sees it.
struct Touched {
  std::optional<partition::PartitionHandle> partition;  // absent: not open, its items skipped
  std::optional<SeqNo> flushed;                         // nothing changes it during recovery
  SeqNo highest = 0;                                    // the journal's highest seqno for it
  bool written = false;
};
using TouchedMap = std::map<std::string, Touched, std::less<>>;

// Replays the complete batches of one journal into the active memtables. Writes that a partition
// already flushed are left out; returns, per partition the journal names, the highest seqno it
// held for it.
Result<TouchedMap> replay(KeyspaceInner& ks, const fs::path& path, bool is_last) {
  TouchedMap touched;
  TUNDLE_TRY(file_reader, journal::reader::JournalReader::open(path));
  journal::reader::JournalBatchReader reader(std::move(file_reader), is_last);
  auto partitions = ks.read_partitions();
  // Consecutive items mostly go to the same partition.
  Touched* last = nullptr;
  std::string_view last_name;
  for (;;) {
    TUNDLE_TRY(batch, reader.next());
    if (!batch) break;
    ks.raise_seqno_counter(batch->seqno + 1);
    for (auto& item : batch->items) {
      if (last == nullptr || item.partition.view() != last_name) {
        auto [entry, inserted] = touched.try_emplace(std::string(item.partition.view()));
        if (inserted) {
          if (auto it = partitions->find(entry->first); it != partitions->end()) {
            entry->second.partition = it->second;
            entry->second.flushed = it->second.flushed_seqno();
          }
        }
        last = &entry->second;
        last_name = entry->first;
      }
      if (!last->partition) continue;
      last->highest = last->written ? std::max(last->highest, batch->seqno) : batch->seqno;
      last->written = true;
      if (last->flushed && batch->seqno <= *last->flushed) continue;
      const sedgeline::tree::Tree& tree = last->partition->tree();
      switch (item.value_type) {
        case sedgeline::ValueType::Value:
          last->partition->any_tree().insert(std::move(item.key), std::move(item.value),
                                             batch->seqno);
          break;
        case sedgeline::ValueType::Tombstone:
          tree.remove(std::move(item.key), batch->seqno);
          break;
        case sedgeline::ValueType::WeakTombstone:
          tree.remove_weak(std::move(item.key), batch->seqno);
          break;
      }
    }
  }
  std::erase_if(touched, [](const auto& e) { return !e.second.written; });
  return touched;
}

// A replayed sealed journal: its writes that are not on disk yet go into sealed memtables
// queued for flushing, and the journal is listed for maintenance.
Result<void> seal_replayed(KeyspaceInner& ks, const fs::path& path, bool is_last) {
  TUNDLE_TRY(size, file::file_size(path));
  TUNDLE_TRY(touched, replay(ks, path, is_last));
  std::vector<journal::manager::EvictionWatermark> watermarks;
  for (auto& [name, entry] : touched) {
    const partition::PartitionHandle& p = *entry.partition;
    const SeqNo lsn = entry.highest;
    watermarks.push_back({p, lsn});
    auto sealed = p.tree().rotate_memtable();
    if (!sealed) continue;
    if (sealed->second->get_highest_seqno() != lsn) {
      fatal("memtable lsn does not match what was recovered - this is a bug");
    }
    ks.write_buffer_size().fetch_add(sealed->second->size());
    ks.lock_flush_manager()->enqueue_task(
        name, std::make_shared<flush::manager::Task>(
                  flush::manager::Task{sealed->first, std::move(sealed->second), p}));
  }
  ks.lock_journal_manager()->enqueue({path, size, std::move(watermarks)});
  return {};
}

}  // namespace

Result<Keyspace> Keyspace::recover(config::Config config, file::FolderLock lock) {
  const fs::path path = config.path();
  TUNDLE_TRY(version_bytes, file::read_file(path / "version"));
  if (auto v = version::parse_file_header(version_bytes); !v) {
    return std::unexpected(error::Error::invalid_version(v.error()));
  }

  const fs::path journals = path / "journals";
  TUNDLE_TRY(found, discover_journals(journals));
  fs::path active = found.active.value_or(
      journals / std::to_string(found.sealed.empty() ? 1 : found.sealed.back().first + 1));

  auto inner = std::make_shared<KeyspaceInner>(
      config, journal::manager::JournalManager::from_active(active));
  Keyspace keyspace(std::make_shared<Owner>(inner, std::move(lock)));
  TUNDLE_CHECK(discover_partitions(inner));

  for (std::size_t i = 0; i < found.sealed.size(); ++i) {
    bool is_last = !found.active && i + 1 == found.sealed.size();
    TUNDLE_CHECK(seal_replayed(*inner, found.sealed[i].second, is_last));
  }

  // The active journal is cut back to its last complete batch, then appended to.
  std::optional<journal::writer::Writer> writer;
  if (found.active) {
    TUNDLE_CHECK(replay(*inner, active, true));
    TUNDLE_TRY(w, journal::writer::Writer::open_existing(active));
    writer.emplace(std::move(w));
  } else {
    TUNDLE_CHECK(file::create_dir_all(journals));
    TUNDLE_TRY(w, journal::writer::Writer::create_new(active));
    writer.emplace(std::move(w));
    TUNDLE_CHECK(file::fsync_directory(journals));
  }
  inner->set_journal(std::make_unique<journal::Journal>(std::move(*writer)));

  // Replay has raised the counter past every seqno it put into a memtable; what is on disk may
  // be newer still.
  for (const auto& [name, p] : *inner->read_partitions()) {
    inner->write_buffer_size().fetch_add(p.tree().active_memtable_size());
    if (auto flushed = p.flushed_seqno()) inner->raise_seqno_counter(*flushed + 1);
  }
  return keyspace;
}

}  // namespace tundle::keyspace
