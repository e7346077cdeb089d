#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tundle/error.h"
#include "tundle/journal/writer.h"
#include "tundle/partition/handle.h"

namespace tundle::journal::manager {

// A partition and the highest seqno it held in memtables when a journal was sealed: the journal
// may go once the partition has flushed up to there.
struct EvictionWatermark {
  partition::PartitionHandle partition;
  sedgeline::SeqNo lsn = 0;
};

// One sealed journal.
struct Item {
  std::filesystem::path path;
  std::uint64_t size = 0;  // as the file system gave it when sealed
  std::vector<EvictionWatermark> watermarks;
};

// The number of a journal file name ("7", or "7" of "7.sealed"): an unsigned decimal, an
// optional leading "+" accepted.
std::optional<std::uint64_t> parse_journal_id(std::string_view digits);

inline constexpr std::string_view SEALED_SUFFIX = ".sealed";

// The sealed journals, oldest first, in the folder of the active one, which `files` reaches.
// Used under the keyspace's journal manager lock.
class JournalManager {
 public:
  static JournalManager from_active(std::shared_ptr<fsio::FileSystem> files,
                                    std::filesystem::path active) {
    return JournalManager(std::move(files), std::move(active));
  }

  // Seals the active journal N (renamed "N.sealed") and makes N + 1 the writer's file. The
  // caller holds the journal writer. A journal is sealed only once it is synced whole: a failed
  // sync of it, of N + 1 as it is made, or of the folder once N + 1 is made, poisons the journal
  // (as the writer's flush does), and a poisoned journal is never sealed. Any failure is
  // returned, and the writer goes on with N (N + 1 removed again, N under its old name); only
  // when the folder sync fails is N sealed by then, and the writer goes on with N + 1, poisoned.
  // A rename that reports an error is judged by the name the file has then: still N, the
  // rotation fails and may be tried again; "N.sealed", it took place and the rotation goes on.
  // A file under neither name (or both), or one that could not get N back while the writer goes
  // on with it, poisons the journal, naming the rename: no later rotation could seal it.
  Result<void> rotate_journal(writer::Writer& writer, std::vector<EvictionWatermark> watermarks);

  // Deletes the sealed journals that no partition needs any more, oldest first, stopping at the
  // first one still needed. One that cannot be deleted is passed over: it stays listed and
  // counted in `disk_space`, and a later maintenance tries it again; the first such failure is
  // returned once the others are done.
  Result<void> maintenance();

  void enqueue(Item item);
  void clear() {
    items_.clear();
    disk_space_ = 0;
  }

  const std::filesystem::path& active_path() const { return active_path_; }
  const std::deque<Item>& items() const { return items_; }
  // The oldest sealed journal that a partition still needs (nothing flushed up to its watermark),
  // past those no longer needed that a failed deletion left listed; none when there is no such.
  const Item* oldest_needed() const;
  std::uint64_t disk_space() const { return disk_space_; }

 private:
  JournalManager(std::shared_ptr<fsio::FileSystem> files, std::filesystem::path active)
      : files_(std::move(files)), active_path_(std::move(active)) {}

  std::shared_ptr<fsio::FileSystem> files_;
  std::filesystem::path active_path_;
  std::deque<Item> items_;
  std::uint64_t disk_space_ = 0;
};

}  // namespace tundle::journal::manager
