// RocksDB with the shared settings, its write-ahead log disabled.
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include <chrono>
#include <thread>

#include "engine.h"

namespace storage_bench {
namespace {

// Hands any failed status to die together with the step's name, so the callers below go on without
// a test of their own.
void check(const rocksdb::Status& s, const char* step) {
  if (!s.ok()) die(std::string("rocksdb ") + step + ": " + s.ToString());
}

class RocksDbEngine : public Engine {
 public:
  // Every option is set before Open, which takes its own copy; a later change to `o` would not
  // reach the database.
  explicit RocksDbEngine(const Settings& s) {
    rocksdb::Options o;
    o.create_if_missing = true;
    // A folder that already holds a database makes the open fail, so a run cannot start on old
    // data.
    o.error_if_exists = true;
    o.write_buffer_size = Settings::MEMTABLE;
    o.max_write_buffer_number = 2;
    o.max_open_files = Settings::OPEN_FILES;
    o.max_background_jobs = Settings::BACKGROUND_THREADS;
    o.max_background_flushes = 1;
    o.max_background_compactions = 1;
    // HIGH is the pool that runs flushes and LOW the one that runs compactions; one thread each
    // matches the two limits above.
    o.env->SetBackgroundThreads(1, rocksdb::Env::HIGH);
    o.env->SetBackgroundThreads(1, rocksdb::Env::LOW);
    o.compression = s.lz4 ? rocksdb::kLZ4Compression : rocksdb::kNoCompression;
    o.bottommost_compression = o.compression;
    o.level0_file_num_compaction_trigger = Settings::L0_TRIGGER;
    o.level0_slowdown_writes_trigger = Settings::L0_SLOWDOWN;
    o.level0_stop_writes_trigger = Settings::L0_STOP;
    o.target_file_size_base = Settings::TARGET_FILE;
    // Widened first so that the product is computed in 64 bits. With dynamic sizing off, level 1
    // aims at this size and each deeper level at LEVEL_RATIO times the one above it.
    o.max_bytes_for_level_base = std::uint64_t{Settings::TARGET_FILE} * Settings::LEVEL_RATIO;
    o.max_bytes_for_level_multiplier = Settings::LEVEL_RATIO;
    o.level_compaction_dynamic_level_bytes = false;
    o.num_levels = 7;
    o.allow_mmap_reads = true;  // as the other two read their files
    if (s.fifo_limit) {
      o.compaction_style = rocksdb::kCompactionStyleFIFO;
      // Past this total the oldest table files are dropped whole; with allow_compaction off, small
      // files are not merged first.
      o.compaction_options_fifo.max_table_files_size = *s.fifo_limit;
      o.compaction_options_fifo.allow_compaction = false;
      o.max_open_files = -1;  // its FIFO compaction refuses a limit
    }
    if (s.blobs) {
      o.enable_blob_files = true;
      o.min_blob_size = Settings::BLOB_THRESHOLD;
      o.blob_file_size = Settings::BLOB_FILE;
      o.blob_compression_type = o.compression;
      // Compaction does not move live blobs out of old blob files, so a file's space comes back
      // only when nothing refers to it any more.
      o.enable_blob_garbage_collection = false;
      o.blob_cache = rocksdb::NewLRUCache(Settings::BLOB_CACHE);
    }
    rocksdb::BlockBasedTableOptions t;
    t.block_size = Settings::BLOCK_SIZE;
    t.block_cache = rocksdb::NewLRUCache(Settings::BLOCK_CACHE);
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(Settings::BLOOM_BITS_PER_KEY));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    rocksdb::DB* db = nullptr;
    check(rocksdb::DB::Open(o, s.folder.string(), &db), "open");
    db_.reset(db);
    // Without the log a put lives only in the memtable until a flush, which is why settle flushes
    // before the files are measured.
    write_.disableWAL = true;
    read_.verify_checksums = true;
  }

  void put(std::string_view key, std::string_view value) override {
    check(db_->Put(write_, slice(key), slice(value)), "put");
  }

  void remove_all(const std::vector<std::string>&) override { die("rocksdb expires by itself"); }

  std::optional<std::size_t> get(std::string_view key) override {
    rocksdb::PinnableSlice v;
    auto s = db_->Get(read_, db_->DefaultColumnFamily(), slice(key), &v);
    if (s.IsNotFound()) return std::nullopt;
    check(s, "get");
    return v.size();
  }

  std::size_t scan_forward(std::string_view start, int n) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read_));
    std::size_t bytes = 0;
    for (it->Seek(slice(start)); it->Valid() && n > 0; it->Next(), --n) bytes += it->value().size();
    // Valid() turns false both at the end of the data and after an error; only the status tells
    // them apart.
    check(it->status(), "scan");
    return bytes;
  }

  std::size_t scan_backward(std::string_view start, int n) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read_));
    std::size_t bytes = 0;
    // Starts at the last key not above `start`: with keys 2 and 4 stored, a start of 3 reads 2
    // first.
    for (it->SeekForPrev(slice(start)); it->Valid() && n > 0; it->Prev(), --n) {
      bytes += it->value().size();
    }
    check(it->status(), "scan");
    return bytes;
  }

  std::size_t newest(std::string_view prefix, int n) override {
    // The prefix's upper bound keeps the iterator from looking at other devices' keys.
    std::string lower(prefix);
    std::string upper(prefix);
    while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
    // The trailing 0xFF bytes are gone, so adding one cannot wrap: 'a' followed by 0xFF becomes
    // "b". A prefix of nothing but 0xFF leaves `upper` empty and the scan without an upper bound.
    if (!upper.empty()) upper.back() = static_cast<char>(upper.back() + 1);
    rocksdb::Slice lo(lower), hi(upper);
    rocksdb::ReadOptions r = read_;
    // The options hold pointers to the slices, which point into the strings; all of them are
    // declared before the iterator and so outlive it.
    r.iterate_lower_bound = &lo;
    if (!upper.empty()) r.iterate_upper_bound = &hi;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(r));
    std::size_t bytes = 0;
    for (it->SeekToLast(); it->Valid() && n > 0; it->Prev(), --n) bytes += it->value().size();
    check(it->status(), "newest");
    return bytes;
  }

  void settle() override {
    check(db_->Flush(rocksdb::FlushOptions()), "flush");
    // Flush waits for its own work, but the compactions it sets off run on in the background,
    // hence the polling until nothing is pending or running.
    for (;;) {
      std::uint64_t pending = 0, compactions = 0, flushes = 0;
      db_->GetIntProperty("rocksdb.compaction-pending", &pending);
      db_->GetIntProperty("rocksdb.num-running-compactions", &compactions);
      db_->GetIntProperty("rocksdb.num-running-flushes", &flushes);
      if (pending == 0 && compactions == 0 && flushes == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static rocksdb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }

  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions write_;
  rocksdb::ReadOptions read_;
};

}  // namespace

std::unique_ptr<Engine> open_rocksdb(const Settings& s) {
  return std::make_unique<RocksDbEngine>(s);
}

}  // namespace storage_bench
