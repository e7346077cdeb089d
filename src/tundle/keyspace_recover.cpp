// Recovery of an existing keyspace folder: version check, journal and partition discovery, and
// replay of the journals into the partitions' memtables.
#include <algorithm>
#include <map>
#include <optional>

#include "fsio/leftovers.h"
#include "fsio/utf8.h"
#include "fsio/whole_file.h"
#include "tundle/fatal.h"
#include "tundle/journal/reader.h"
#include "tundle/keyspace.h"
#include "tundle/monitor.h"
#include "tundle/partition/partition.h"
#include "tundle/version.h"
#include "tundle/warn.h"

namespace tundle::keyspace {

namespace {

namespace fs = std::filesystem;
using sedgeline::SeqNo;

Result<void> fail(std::string message) {
  return std::unexpected(sedgeline::IoError::from_errno(EINVAL, std::move(message)));
}

struct JournalFiles {
  std::vector<std::pair<std::uint64_t, fs::path>> sealed;  // ascending
  std::optional<fs::path> active;
};

Result<JournalFiles> discover_journals(fsio::FileSystem& files, const fs::path& folder) {
  JournalFiles out;
  TUNDLE_TRY(present, files.exists(folder));
  if (!present) return out;
  TUNDLE_TRY(entries, files.list_dir(folder));
  for (const auto& e : entries) {
    if (!e.is_file) {
      TUNDLE_CHECK(fail("journals folder should only hold files: " + (folder / e.name).string()));
    }
    if (!fsio::utf8::is_valid(e.name)) TUNDLE_CHECK(fail("should be utf-8"));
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

// The result with its error placed in partition `table`'s folder (see error::in_partition).
template <class T, class E>
Result<T> placed(std::expected<T, E> r, std::string action, std::string_view table,
                 std::string_view file = {}) {
  if (!r) {
    return std::unexpected(
        error::in_partition(error::Error(std::move(r.error())), std::move(action), table, file));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Loads every finished partition of the folder; deleted and unfinished ones go to `leftovers`,
// with what each tree's lists leave out.
Result<void> discover_partitions(const std::shared_ptr<KeyspaceInner>& ks,
                                 fsio::Leftovers& leftovers) {
  const fs::path folder = ks->config().path() / "partitions";
  fsio::FileSystem& files = *ks->config().file_system();
  TUNDLE_CHECK(files.create_dir_all(folder));
  TUNDLE_TRY(entries, files.list_dir(folder));
  for (const auto& e : entries) {
    if (!e.is_dir) TUNDLE_CHECK(fail("Found stray file in partitions folder"));
    const fs::path dir = folder / e.name;
    TUNDLE_TRY(deleted, files.exists(dir / partition::DELETED_MARKER));
    TUNDLE_TRY(has_manifest, files.exists(dir / "manifest"));
    if (deleted || !has_manifest) {
      // The manifest first: a folder left without it is an unfinished one, garbage by no list,
      // whatever else is left in it.
      if (has_manifest) leftovers.add(dir / "manifest", dir);
      leftovers.add(dir, {}, true);
      continue;
    }
    if (!fsio::utf8::is_valid(e.name)) TUNDLE_CHECK(fail("should be valid partition name"));

    // Every failure names the file and the table.
    auto config_file = std::string(partition::CONFIG_FILE);
    TUNDLE_TRY(record, placed(files.read_file(dir / config_file), "reading", e.name, config_file));
    TUNDLE_TRY(stored,
               placed(partition::options::decode_record(record), "reading", e.name, config_file));
    // Written again in the checked form: from now on a changed bit in it is refused, not acted on.
    if (!stored.checked) {
      TUNDLE_CHECK(placed(fsio::replace_file(files, dir / config_file,
                                             sedgeline::coding::encode_into_vec(stored.options)),
                          "writing", e.name, config_file));
    }
    partition::options::CreateOptions options = std::move(stored.options);
    TUNDLE_TRY(blobs, files.exists(dir / "blobs"));
    if (blobs) options.tree_type = partition::options::TreeType::Blob;
    TUNDLE_TRY(tree, placed(partition::open_tree(dir, options, ks->config(), leftovers), "opening",
                            e.name));
    TUNDLE_TRY(flushed, placed(partition::read_flushed_seqno(files, dir), "reading", e.name,
                               partition::FLUSHED_FILE));
    partition::PartitionHandle handle(std::make_shared<partition::PartitionHandleInner>(
        e.name, std::move(options), ks->config(), std::move(tree), ks));
    TUNDLE_CHECK(placed(partition::adopt_flushed_marker(handle, flushed, leftovers), "writing",
                        e.name, partition::FLUSHED_FILE));
    ks->lock_partitions()->emplace(e.name, std::move(handle));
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

// A torn write and a journal cut short from outside look alike; either way the operator hears
// where the journal now ends. What the cut took away is no measure of the loss: whatever was
// written after it is not in the file to be counted.
void warn_tail_cut(const fs::path& folder, const fs::path& journal, std::uint64_t offset) {
  warn("journal " + journal.lexically_relative(folder).generic_string() +
       " ends inside the batch at offset " + std::to_string(offset) +
       ", which is cut away: that batch and anything written after it are not in the file");
}

// Replays the complete batches of one journal into the active memtables. Writes that a partition
// already flushed are left out; returns, per partition the journal names, the highest seqno it
// held for it.
Result<TouchedMap> replay(KeyspaceInner& ks, const fs::path& path, bool is_last) {
  TouchedMap touched;
  TUNDLE_TRY(file_reader, journal::reader::JournalReader::open(*ks.config().file_system(), path));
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
  if (const auto cut = reader.tail_cut()) warn_tail_cut(ks.config().path(), path, *cut);
  return touched;
}

// Seals what replaying one journal left in the active memtables and queues it for flushing; the
// journal's watermarks, one per partition it names.
std::vector<journal::manager::EvictionWatermark> seal_touched(KeyspaceInner& ks,
                                                              TouchedMap& touched) {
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
  return watermarks;
}

// A replayed sealed journal: its writes that are not on disk yet go into sealed memtables
// queued for flushing, and the journal is listed for maintenance.
Result<void> seal_replayed(KeyspaceInner& ks, const fs::path& path, bool is_last) {
  TUNDLE_TRY(size, ks.config().file_system()->file_size(path));
  TUNDLE_TRY(touched, replay(ks, path, is_last));
  ks.lock_journal_manager()->enqueue({path, size, seal_touched(ks, touched)});
  return {};
}

// Refuses a "flushed" marker above the highest seqno the database holds elsewhere, in its journals
// or on disk in any partition, while the journals hold any batch. Such a marker is damaged (no
// write ever had its seqno): journals are deleted oldest first and their seqnos only grow, so
// once the journal that held a marker's own seqno is gone, every batch still held is newer. And
// trusting it would have replay leave out writes that were never flushed and start new seqnos
// from it. Replaying as if it were absent is no way out either: the marker may be all that keeps
// replay from bringing back rows that compaction has dropped since they were flushed. With no
// batch in the journals, a marker above every segment is what a partition's own limit leaves
// when it drops every segment it flushed, after maintenance deleted their journals.
// Runs after replay, which raised the counter past every seqno of the journals.
Result<void> check_flushed_markers(KeyspaceInner& ks) {
  // Nothing but replay has raised the counter yet.
  SeqNo held_plus_one = ks.seqno_counter().load();
  if (held_plus_one == 0) return {};
  auto partitions = ks.read_partitions();
  for (const auto& [name, p] : *partitions) {
    if (auto persisted = p.tree().get_highest_persisted_seqno()) {
      held_plus_one = std::max(held_plus_one, *persisted + 1);
    }
  }
  for (const auto& [name, p] : *partitions) {
    const SeqNo recorded_plus_one = p.inner().recorded_flushed_plus_one.load();
    if (recorded_plus_one <= held_plus_one) continue;
    std::string message = "flushed seqno " + std::to_string(recorded_plus_one - 1) +
                          " is above the highest seqno the database holds (" +
                          std::to_string(held_plus_one - 1) + ")";
    return std::unexpected(
        error::in_partition(sedgeline::IoError::from_errno(EINVAL, std::move(message)), "reading",
                            name, partition::FLUSHED_FILE));
  }
  return {};
}

// The result with its error placed at `file`, a file of the database folder.
template <class T>
Result<T> placed_at(Result<T> r, const fs::path& file, const fs::path& folder) {
  if (r) return r;
  return std::unexpected(
      std::move(r.error()).at("reading", file.lexically_relative(folder).generic_string()));
}

}  // namespace

Result<Keyspace> Keyspace::recover(config::Config config, FolderLock lock) {
  const fs::path path = config.path();
  fsio::FileSystem& files = *config.file_system();
  auto version_bytes = files.read_file(path / "version");
  if (!version_bytes) {
    return std::unexpected(error::Error(std::move(version_bytes.error())).at("reading", "version"));
  }
  if (auto v = version::parse_file_header(*version_bytes); !v) {
    return std::unexpected(error::Error::invalid_version(v.error()).at("reading", "version"));
  }

  const fs::path journals = path / "journals";
  TUNDLE_TRY(found, discover_journals(files, journals));
  fs::path active = found.active.value_or(
      journals / std::to_string(found.sealed.empty() ? 1 : found.sealed.back().first + 1));

  auto inner = std::make_shared<KeyspaceInner>(
      config, journal::manager::JournalManager::from_active(config.file_system(), active));
  Keyspace keyspace(std::make_shared<Owner>(inner, std::move(lock)));
  // What no list names is deleted last, once every step that could fail the open has passed:
  // an open that fails deletes nothing (see fsio::Leftovers).
  fsio::Leftovers leftovers;
  TUNDLE_CHECK(discover_partitions(inner, leftovers));

  for (std::size_t i = 0; i < found.sealed.size(); ++i) {
    bool is_last = !found.active && i + 1 == found.sealed.size();
    TUNDLE_CHECK(placed_at(seal_replayed(*inner, found.sealed[i].second, is_last),
                           found.sealed[i].second, path));
  }

  // The active journal is cut back to its last complete batch, then appended to.
  std::optional<journal::writer::Writer> writer;
  std::optional<TouchedMap> active_touched;
  if (found.active) {
    TUNDLE_TRY(touched, placed_at(replay(*inner, active, true), active, path));
    active_touched.emplace(std::move(touched));
    TUNDLE_TRY(w, journal::writer::Writer::open_existing(files, active));
    writer.emplace(std::move(w));
  } else {
    TUNDLE_CHECK(files.create_dir_all(journals));
    TUNDLE_TRY(w, journal::writer::Writer::create_new(files, active));
    writer.emplace(std::move(w));
    TUNDLE_CHECK(files.sync_dir(journals));
  }
  inner->set_journal(std::make_unique<journal::Journal>(std::move(*writer)));
  TUNDLE_CHECK(check_flushed_markers(*inner));

  // An active journal past half the journals' budget (one that could not be sealed while the
  // keyspace ran, as a rule) is sealed now, its writes queued for flushing like those of the
  // sealed ones: left active, nothing would cut it back, and the first writes would wait for it
  // for ever. A keyspace that cannot begin a new journal does not open: it could take no write.
  if (active_touched && monitor::Monitor::past_journal_trigger(inner->journal().active_size(),
                                                               config.max_journaling_size())) {
    auto watermarks = seal_touched(*inner, *active_touched);
    auto w = inner->journal().get_writer();
    auto rotated = inner->lock_journal_manager()->rotate_journal(*w, std::move(watermarks));
    if (!rotated) {
      return std::unexpected(std::move(rotated.error())
                                 .at("sealing", active.lexically_relative(path).generic_string()));
    }
  }

  // Replay has raised the counter past every seqno it put into a memtable; what is on disk may
  // be newer still.
  for (const auto& [name, p] : *inner->read_partitions()) {
    inner->write_buffer_size().fetch_add(p.tree().active_memtable_size());
    if (auto flushed = p.flushed_seqno()) inner->raise_seqno_counter(*flushed + 1);
  }
  TUNDLE_CHECK(leftovers.remove(files));
  return keyspace;
}

}  // namespace tundle::keyspace
