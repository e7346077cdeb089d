/*
 * Collects garbage paths, then syncs the list folders in one pass and deletes in a second.
 */
#include "fsio/leftovers.h"

#include <set>

namespace fsio {

void Leftovers::add(std::filesystem::path path, std::filesystem::path list_folder, bool is_folder) {
  entries_.push_back({std::move(path), std::move(list_folder), is_folder});
}

IoResult<void> Leftovers::remove(FileSystem& files) {
  std::set<std::filesystem::path> synced;
  for (const Entry& e : entries_) {
    // insert().second is false for a folder already synced, so ten entries under one list cost one
    // sync.
    if (e.list_folder.empty() || !synced.insert(e.list_folder).second) continue;
    if (auto r = files.sync_dir(e.list_folder); !r) return r;
  }
  // A failed sync above keeps the entries; a failed removal below does not.
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  for (const Entry& e : entries) {
    auto r = e.is_folder ? files.remove_dir_all(e.path) : files.remove(e.path);
    if (!r && !r.error().is_not_found()) return r;
  }
  return {};
}

}  // namespace fsio
