#include "tundle/journal/journal.h"

namespace tundle::journal {

Journal::~Journal() { (void)flush(); }

fsio::IoResult<void> Journal::flush() {
  std::shared_ptr<fsio::WriteFile> file;
  {
    auto writer = writer_.lock();
    if (auto r = writer->flush(writer::PersistMode::Buffer); !r) return r;
    file = writer->shared_file();
  }
  // A rotation may replace the file meanwhile; it syncs the old one itself (after this sync, or
  // failing with it), and this handle keeps that file open until the sync below is done.
  return poison_->sync(*file, fsio::SyncMode::All);
}

}  // namespace tundle::journal
