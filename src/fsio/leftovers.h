#pragma once
// fsio::Leftovers: what an open found on disk that no list names (files of writes that never
// completed, folders of tables that were never finished), kept to be deleted once the open has
// wholly succeeded.
//
//   fsio::Leftovers leftovers;
//   ...open each part, each adding what its list does not name:
//   leftovers.add(tree / "segments" / "7", tree);   // garbage because tree/"levels" omits it
//   ...every part opened:
//   if (auto r = leftovers.remove(files); !r) ...   // syncs `tree`, then deletes
//
// - A delete is a write that the list makes safe: a file is garbage because a list (a file in
//   `list_folder`) does not name it, and that holds after a crash only once the list's name is
//   durable. A list the last run replaced without its folder's sync reaching the disk (the sync
//   failed, or the process ended first) may be the old list after a crash, naming what would have
//   been deleted. So remove() first syncs every folder that holds such a list, and deletes nothing
//   when one of those syncs fails.
// - Nothing is deleted before remove(), which only an open that has wholly worked calls: one that
//   fails drops what it gathered, leaving every file in place for a later open, or an operator,
//   to find as this one found them.
// - Deletions run in the order added. A removal that fails stops remove() with its error; what
//   was deleted before it stays deleted (each was garbage by a durable list).
// - Not thread-safe: one open fills it, then removes.

#include <filesystem>
#include <vector>

#include "fsio/file_system.h"

namespace fsio {

class Leftovers {
 public:
  // `path` is garbage by a list in `list_folder` (none: garbage by no list, as the folder of a
  // table whose making never completed). A folder is removed with everything in it.
  void add(std::filesystem::path path, std::filesystem::path list_folder, bool is_folder = false);

  // Syncs the lists' folders, then deletes everything added, in order; empties itself.
  IoResult<void> remove(FileSystem& files);

 private:
  struct Entry {
    std::filesystem::path path;
    std::filesystem::path list_folder;
    bool is_folder = false;
  };
  std::vector<Entry> entries_;
};

}  // namespace fsio
