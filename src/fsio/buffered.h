#pragma once
// Buffered access to a file, each side with a buffer of its own: BufferedWriter appends (the
// output of segment writers), BufferedReader reads forward from an offset (record walks). Reads
// and writes larger than the buffer go straight to the file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fsio/file_system.h"

namespace fsio {

class BufferedWriter {
 public:
  // The bytes a counted writer hands to its file between two syncs (count_synced).
  //
  // Why sync in steps: a file system behind a page cache takes a whole file's writes at once, and
  // its one final sync then waits while the disk takes all of it; on a slow disk that is minutes
  // in which nothing shows that the writer moves. Synced every step, the file shows its progress
  // as the disk takes it. The cost is one more data sync per step: on the flush of a 16 MiB
  // memtable to a local disk (sedgeline_bench BM_Flush, counted or not) 15 more syncs, a few
  // milliseconds on some 50, the same CPU time. A larger step costs less but makes a slow disk
  // look stuck sooner: a watcher that gives up after two minutes sees a step of 1 MiB go by as
  // long as the disk takes 8.7 KB/s or more.
  static constexpr std::uint64_t SYNC_STEP = 1 << 20;

  BufferedWriter(std::unique_ptr<WriteFile> file, std::size_t capacity);
  IoResult<void> write(std::string_view bytes);
  IoResult<void> flush();
  // Flushes, then syncs data and metadata.
  IoResult<void> sync();
  IoResult<void> close();
  // Bytes written so far, buffered ones included.
  std::uint64_t position() const { return position_; }

  // Shows this writer's progress to a watcher on another thread: from now on, once SYNC_STEP
  // bytes have been handed to the file since its last sync, the file's data is synced before
  // more are handed over (a write larger than a step goes in steps), and after each sync that
  // works, this one's or sync()'s, the bytes it covered are added to `*synced`. So the count
  // rises only by bytes on disk, never by more than a step at a time, and never falls. It is
  // added to with relaxed atomics: it is a count, and publishes nothing else; a reader may
  // conclude from a rise only that a sync of some counted writer covered that many bytes since
  // it last looked (not which file, nor that the writer will finish). A failed sync adds nothing.
  // Writers of many files may share one count; it must outlive them.
  void count_synced(std::atomic<std::uint64_t>* synced) { synced_ = synced; }

 private:
  // Hands bytes to the file, syncing in steps when counted.
  IoResult<void> append(std::string_view bytes);
  // Syncs what was handed to the file since the last sync and counts it.
  IoResult<void> sync_counted(SyncMode mode);

  std::unique_ptr<WriteFile> file_;
  std::string buffer_;
  std::size_t capacity_;
  std::uint64_t position_ = 0;
  std::atomic<std::uint64_t>* synced_ = nullptr;
  std::uint64_t unsynced_ = 0;  // handed to the file since its last sync
};

class BufferedReader {
 public:
  BufferedReader(ReadFile& file, std::uint64_t offset, std::size_t capacity);
  // Exactly n bytes, or an unexpected-end error when the file ends first.
  IoResult<void> read_exact(char* out, std::size_t n);
  // The file offset of the next byte to be read.
  std::uint64_t position() const { return buffer_offset_ + pos_; }

 private:
  ReadFile& file_;
  std::uint64_t buffer_offset_;  // file offset of buffer_[0]
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace fsio
