#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The three stores behind one small interface, each opened with the same settings.
namespace storage_bench {

enum class EngineKind { Sedgeline, RocksDb, LevelDb };
inline constexpr EngineKind ALL_ENGINES[] = {EngineKind::Sedgeline, EngineKind::RocksDb,
                                             EngineKind::LevelDb};
const char* engine_name(EngineKind kind);

// What every engine is opened with. The help text states these; keep the two together.
struct Settings {
  static constexpr std::uint32_t BLOCK_SIZE = 4096;
  static constexpr std::uint64_t BLOCK_CACHE = 16ull << 20;
  static constexpr int BLOOM_BITS_PER_KEY = 10;
  static constexpr std::uint64_t MEMTABLE = 8ull << 20;
  static constexpr int OPEN_FILES = 512;
  // One thread flushes, one compacts.
  static constexpr int BACKGROUND_THREADS = 2;
  // Leveled shape: level 0 is compacted at 4 files, files of 32 MiB, level 1 of 256 MiB and each
  // level below 8 times the one above.
  static constexpr std::uint32_t TARGET_FILE = 32u << 20;
  static constexpr int L0_TRIGGER = 4;
  static constexpr int LEVEL_RATIO = 8;
  // Writers slow down at 20 level-0 files and stop at 32.
  static constexpr int L0_SLOWDOWN = 20;
  static constexpr int L0_STOP = 32;
  // Key-value separation: values of 4 KiB and more go to blob files of 64 MiB, which are never
  // garbage-collected, read through a blob cache of 16 MiB.
  static constexpr std::uint32_t BLOB_THRESHOLD = 4096;
  static constexpr std::uint64_t BLOB_FILE = 64ull << 20;
  static constexpr std::uint64_t BLOB_CACHE = 16ull << 20;

  std::filesystem::path folder;
  bool lz4 = false;
  // Large values kept apart from the keys: sedgeline's blob tree, RocksDB's blob files (LevelDB
  // has none and stores them inline).
  bool blobs = false;
  // First in, first out: the oldest data goes once the store holds more than this.
  std::optional<std::uint64_t> fifo_limit;
};

// One open store. put, remove and settle come from one thread; the reads may come from another
// thread at the same time.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual void put(std::string_view key, std::string_view value) = 0;
  // Only for an engine without first-in first-out compaction of its own.
  virtual void remove_all(const std::vector<std::string>& keys) = 0;
  // Value bytes of the key, nothing when it is absent.
  virtual std::optional<std::size_t> get(std::string_view key) = 0;
  // Up to n entries from the first key at or after `start` on; returns the bytes read.
  virtual std::size_t scan_forward(std::string_view start, int n) = 0;
  // Up to n entries from the last key at or before `start` down.
  virtual std::size_t scan_backward(std::string_view start, int n) = 0;
  // The last n entries whose keys start with `prefix`, newest (largest key) first.
  virtual std::size_t newest(std::string_view prefix, int n) = 0;
  // Writes out what memtables hold and waits until background work is done.
  virtual void settle() = 0;
  // Whether first-in first-out has to be done by deleting the oldest keys.
  virtual bool expires_by_deleting() const { return false; }
};

std::unique_ptr<Engine> open_sedgeline(const Settings& s);
std::unique_ptr<Engine> open_rocksdb(const Settings& s);
std::unique_ptr<Engine> open_leveldb(const Settings& s);
std::unique_ptr<Engine> open_engine(EngineKind kind, const Settings& s);

// A fatal harness error: message to standard error, exit status 101.
[[noreturn]] void die(const std::string& what);

}  // namespace storage_bench
