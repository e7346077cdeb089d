#include "tundle/journal/manager.h"

#include <charconv>

#include "fsio/utf8.h"
#include "tundle/fatal.h"
#include "tundle/partition/partition.h"

namespace tundle::journal::manager {

std::optional<std::uint64_t> parse_journal_id(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return id;
}

void JournalManager::enqueue(Item item) {
  std::uint64_t size = item.size;
  items_.push_back(std::move(item));
  disk_space_ = disk_space_ + size < disk_space_ ? UINT64_MAX : disk_space_ + size;
}

namespace {

// After `from` failed to be renamed `to` with `failure`: whether the rename took place all the same
// (the error came back from a rename that was done), told by which of the two names the file has
// now. False when it is still under `from`. Under neither or both, or when that can't be looked up,
// the journal is poisoned, naming the rename: nobody could tell which file the batches to come
// would be read back from.
Result<bool> moved_to(fsio::FileSystem& files, const std::filesystem::path& from,
                      const std::filesystem::path& to, const fsio::IoError& failure,
                      Poison& poison) {
  auto at_from = files.exists(from);
  auto at_to = files.exists(to);
  if (at_from && at_to && *at_from != *at_to) return *at_to;
  fsio::IoError cause = failure;
  if (!at_from || !at_to) {
    const fsio::IoError& unknown = at_from ? at_to.error() : at_from.error();
    cause.message =
        "journal under an unknown name (" + unknown.to_string() + ") after " + cause.message;
  } else {
    cause.message =
        std::string(*at_from ? "journal under both names" : "journal under neither name") +
        " after " + cause.message;
  }
  poison.set(cause);
  return std::unexpected(cause);
}

}  // namespace

Result<void> JournalManager::rotate_journal(writer::Writer& writer,
                                            std::vector<EvictionWatermark> watermarks) {
  const std::filesystem::path active = writer.path();
  TUNDLE_TRY(size, files_->file_size(active));
  TUNDLE_CHECK(writer.flush(writer::PersistMode::SyncAll));

  std::filesystem::path folder = active.parent_path();
  if (folder.empty()) fatal("should have parent");
  if (!active.has_filename()) fatal("should be valid file name");
  std::string name = active.filename().string();
  if (!fsio::utf8::is_valid(name)) fatal("should be valid journal file name");
  auto id = parse_journal_id(name);
  if (!id) fatal("should be valid journal ID");

  std::filesystem::path sealed = folder / (std::to_string(*id) + std::string(SEALED_SUFFIX));
  if (auto r = files_->rename(active, sealed); !r) {
    TUNDLE_TRY(moved, moved_to(*files_, active, sealed, r.error(), *writer.poison()));
    if (!moved) return std::unexpected(r.error());
  }
  std::filesystem::path next = folder / std::to_string(*id + 1);
  if (auto r = writer.start_new_file(*files_, next); !r) {
    // The next journal may have been created in part: it goes, or the folder would hold two
    // active journals and never open again. The writer still appends to the renamed file: it
    // gets its name back, so that it is not taken for a sealed journal.
    (void)files_->remove(next);
    if (auto back = files_->rename(sealed, active); !back) {
      TUNDLE_TRY(moved, moved_to(*files_, sealed, active, back.error(), *writer.poison()));
      if (!moved) {
        // Appended to under the sealed name, it would be found sealed: any rotation to come
        // would fail on the name it no longer has.
        fsio::IoError cause = back.error();
        cause.message = "journal left sealed while still written after " + cause.message;
        writer.poison()->set(cause);
        return std::unexpected(cause);
      }
    }
    return std::unexpected(r.error());
  }
  active_path_ = next;
  // Listed only once nothing appends to it any more.
  enqueue(Item{std::move(sealed), size, std::move(watermarks)});
  // Until the folder is synced, the new names may not outlive a crash, and with them the batches
  // that N + 1 would be given.
  if (auto r = files_->sync_dir(folder); !r) {
    writer.poison()->set(r.error());
    return std::unexpected(r.error());
  }
  return {};
}

namespace {

// Whether a partition has not yet flushed all it wrote to the journal.
bool still_needed(const Item& item) {
  for (const auto& w : item.watermarks) {
    if (w.partition.is_deleted()) continue;
    auto flushed = w.partition.flushed_seqno();
    if (!flushed || *flushed < w.lsn) return true;
  }
  return false;
}

}  // namespace

const Item* JournalManager::oldest_needed() const {
  for (const Item& item : items_) {
    if (still_needed(item)) return &item;
  }
  return nullptr;
}

Result<void> JournalManager::maintenance() {
  std::optional<error::Error> failed;
  for (auto it = items_.begin(); it != items_.end() && !still_needed(*it);) {
    if (auto r = files_->remove(it->path); !r && !r.error().is_not_found()) {
      // Kept, and counted, until a later maintenance removes it: the journals after it are no
      // less free to go.
      if (!failed) failed = error::Error(r.error());
      ++it;
      continue;
    }
    disk_space_ = disk_space_ > it->size ? disk_space_ - it->size : 0;
    it = items_.erase(it);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace tundle::journal::manager
