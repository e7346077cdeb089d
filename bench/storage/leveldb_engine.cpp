// LevelDB with the shared settings where it has them. It always writes its log, compacts on one
// background thread with its own fixed level shape, and has no first-in first-out compaction.
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "engine.h"

namespace storage_bench {
namespace {

// Ends the process on any status that isn't ok. NotFound counts as such, so a caller that treats
// absence as normal has to filter it out first.
void check(const leveldb::Status& s, const char* step) {
  if (!s.ok()) die(std::string("leveldb ") + step + ": " + s.ToString());
}

// Above every key the workloads write.
const std::string BEYOND_ALL_KEYS(12, '\xff');

// Each scan opens its own iterator, which sees the store as it was at that moment, so an append
// from another thread doesn't change a scan under way.
class LevelDbEngine : public Engine {
 public:
  // Takes only the folder from s. The lz4, blobs and fifo_limit settings change nothing here.
  explicit LevelDbEngine(const Settings& s)
      : cache_(leveldb::NewLRUCache(Settings::BLOCK_CACHE)),
        filter_(leveldb::NewBloomFilterPolicy(Settings::BLOOM_BITS_PER_KEY)) {
    leveldb::Options o;
    o.create_if_missing = true;
    // A store left in the folder makes the open fail instead of mixing old data into a run.
    o.error_if_exists = true;
    o.write_buffer_size = Settings::MEMTABLE;
    o.max_open_files = Settings::OPEN_FILES;
    o.block_size = Settings::BLOCK_SIZE;
    o.block_cache = cache_.get();
    o.filter_policy = filter_.get();
    o.compression = leveldb::kNoCompression;
    leveldb::DB* db = nullptr;
    check(leveldb::DB::Open(o, s.folder.string(), &db), "open");
    db_.reset(db);
    read_.verify_checksums = true;
  }

  void put(std::string_view key, std::string_view value) override {
    check(db_->Put(write_, slice(key), slice(value)), "put");
  }

  void remove_all(const std::vector<std::string>& keys) override {
    // One batch makes the deletions a single atomic write with one log record.
    leveldb::WriteBatch batch;
    for (const auto& k : keys) batch.Delete(k);
    check(db_->Write(write_, &batch), "delete");
  }

  std::optional<std::size_t> get(std::string_view key) override {
    std::string v;
    auto s = db_->Get(read_, slice(key), &v);
    // Absence has to be sorted out before check, which would end the process on it.
    if (s.IsNotFound()) return std::nullopt;
    check(s, "get");
    return v.size();
  }

  std::size_t scan_forward(std::string_view start, int n) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(read_));
    std::size_t bytes = 0;
    for (it->Seek(slice(start)); it->Valid() && n > 0; it->Next(), --n) bytes += it->value().size();
    check(it->status(), "scan");
    return bytes;
  }

  // Seek finds the first key at or after start, so a larger key needs one step back. With keys 10,
  // 20 and 30, start 25 lands on 30 and steps to 20, start 35 runs off the end and takes 30, and
  // start 5 steps off the front and returns 0.
  std::size_t scan_backward(std::string_view start, int n) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(read_));
    it->Seek(slice(start));
    if (!it->Valid()) {
      it->SeekToLast();
    } else if (it->key().compare(slice(start)) > 0) {
      it->Prev();
    }
    std::size_t bytes = 0;
    for (; it->Valid() && n > 0; it->Prev(), --n) bytes += it->value().size();
    check(it->status(), "scan");
    return bytes;
  }

  // Builds the smallest key above all keys with the prefix by dropping trailing 0xFF bytes and
  // raising the last one left: 61 FF becomes 62. An empty or all-0xFF prefix has no such bound, so
  // the walk begins at the last key.
  std::size_t newest(std::string_view prefix, int n) override {
    std::string upper(prefix);
    while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
    if (!upper.empty()) upper.back() = static_cast<char>(upper.back() + 1);
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(read_));
    if (upper.empty()) {
      it->SeekToLast();
    } else {
      it->Seek(upper);
      if (it->Valid()) {
        it->Prev();
      } else {
        it->SeekToLast();
      }
    }
    std::size_t bytes = 0;
    // The step back may land on a smaller key outside the prefix; this test then ends the loop at
    // once with 0 bytes.
    for (; it->Valid() && n > 0 && it->key().starts_with(slice(prefix)); it->Prev(), --n) {
      bytes += it->value().size();
    }
    check(it->status(), "newest");
    return bytes;
  }

  // A manual compaction of a range above every key writes the memtable out and compacts
  // nothing; then wait until no level is over its size (level 0: 4 files, level 1: 10 MiB,
  // each level below 10 times more), read from the exact file sizes.
  void settle() override {
    leveldb::Slice k(BEYOND_ALL_KEYS);
    db_->CompactRange(&k, &k);
    while (over_a_limit()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  bool expires_by_deleting() const override { return true; }

 private:
  static leveldb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }

  bool over_a_limit() const {
    std::string tables;
    if (!db_->GetProperty("leveldb.sstables", &tables)) die("leveldb: no sstables property");
    std::istringstream in(tables);
    std::string line;
    int level = -1;
    std::vector<std::uint64_t> bytes(8, 0), files(8, 0);
    while (std::getline(in, line)) {
      if (line.starts_with("--- level ")) {
        level = std::stoi(line.substr(10));
      } else if (level >= 0 && level < 8) {
        // A table line reads like " 17:2048['a' .. 'd']", file number, size, key range. The size
        // lies between the first colon and the first bracket, both ahead of the keys, so key bytes
        // can't be mistaken for it.
        auto colon = line.find(':');
        auto bracket = line.find('[');
        if (colon == std::string::npos || bracket == std::string::npos) continue;
        bytes[level] += std::stoull(line.substr(colon + 1, bracket - colon - 1));
        ++files[level];
      }
    }
    if (files[0] >= 4) return true;
    double limit = 10.0 * 1048576.0;
    for (int l = 1; l < 7; ++l, limit *= 10) {
      if (static_cast<double>(bytes[l]) > limit) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the database closes before the filter and cache it
  // points to. Keep db_ below them.
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::WriteOptions write_;
  leveldb::ReadOptions read_;
};

}  // namespace

std::unique_ptr<Engine> open_leveldb(const Settings& s) {
  return std::make_unique<LevelDbEngine>(s);
}

}  // namespace storage_bench
