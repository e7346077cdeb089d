// The bare tree, with flush and compaction driven by two threads of the harness and write stalls
// on the writer's thread, the way the database drives its trees.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine.h"
#include "sedgeline/any_tree.h"
#include "sedgeline/compaction/fifo.h"
#include "sedgeline/compaction/leveled.h"
#include "sedgeline/tree/tree.h"

namespace storage_bench {
namespace {

using namespace sedgeline;

// Moves the value out of the result, or dies with the step's name; a Result<void> has nothing to
// return.
template <typename T>
T check(Result<T> r, const char* step) {
  if (!r) die(std::string("sedgeline ") + step + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The standard tree, or with `blobs` the blob tree, each opened with the shared settings.
any_tree::AnyTree open_tree(const Settings& s) {
  auto compression = s.lz4 ? CompressionType::Lz4 : CompressionType::None;
  auto config =
      config::Config::create(s.folder)
          .data_block_size(Settings::BLOCK_SIZE)
          .index_block_size(Settings::BLOCK_SIZE)
          .bloom_bits_per_key(Settings::BLOOM_BITS_PER_KEY)
          .block_cache(block_cache::BlockCache::with_capacity_bytes(Settings::BLOCK_CACHE))
          .descriptor_table(descriptor_table::FileDescriptorTable::create(Settings::OPEN_FILES, 2))
          .compression(compression);
  if (!s.blobs) return check(config.open(), "open");
  config.blob_cache(brindle::blob_cache::BlobCache::with_capacity_bytes(Settings::BLOB_CACHE))
      .blob_compression(compression)
      .blob_file_target_size(Settings::BLOB_FILE)
      .blob_file_separation_threshold(Settings::BLOB_THRESHOLD);
  return check(config.open_as_blob_tree(), "open");
}

class SedgelineEngine : public Engine {
 public:
  // index_ refers to what tree_ holds, so tree_ must be declared, and thereby built, first. The
  // threads start last because the compactor's loop uses strategy_, which is set in the body.
  explicit SedgelineEngine(const Settings& s) : tree_(open_tree(s)), index_(tree_.index_tree()) {
    if (s.fifo_limit) {
      strategy_ = std::make_shared<compaction::fifo::Strategy>(*s.fifo_limit, std::nullopt);
    } else {
      strategy_ = std::make_shared<compaction::leveled::Strategy>(
          Settings::TARGET_FILE, Settings::L0_TRIGGER, Settings::LEVEL_RATIO);
    }
    flusher_ = std::thread([this] { flush_loop(); });
    compactor_ = std::thread([this] { compact_loop(); });
  }

  // The flag is set under the mutex so that a thread between its check and its wait cannot miss
  // it. The flusher still writes out what is sealed before it ends, while the compactor stops
  // after its current compaction. Both are joined before the members they use are destroyed.
  ~SedgelineEngine() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    flusher_.join();
    compactor_.join();
  }

  // For one writer at a time: the seqno is read and later stored, so two concurrent puts could
  // take the same one. The store follows the insert, with release order, so a reader that sees the
  // new seqno also finds the entry. The first put stores 1, and readers then read at 2. Any stall,
  // in seal or in the sleep, counts towards the put's latency.
  void put(std::string_view key, std::string_view value) override {
    SeqNo seqno = written_.load(std::memory_order_relaxed) + 1;
    tree_.insert(brindle::Slice::from(key), brindle::Slice::from(value), seqno);
    written_.store(seqno, std::memory_order_release);
    if (index_.active_memtable_size() >= Settings::MEMTABLE) seal();
    if (auto delay = slowdown_.load(std::memory_order_relaxed); delay.count() > 0) {
      std::this_thread::sleep_for(delay);
    }
  }

  void remove_all(const std::vector<std::string>&) override { die("sedgeline expires by itself"); }

  std::optional<std::size_t> get(std::string_view key) override {
    // A blob tree is read through its own get, since index_ is then only its index.
    if (const auto* blob = std::get_if<blob_tree::BlobTree>(&tree_.kind)) {
      auto v = check(blob->get(key, read_seqno()), "get");
      if (!v) return std::nullopt;
      return v->size();
    }
    auto v = check(index_.get_visible_entry(key, read_seqno()), "get");
    if (!v) return std::nullopt;
    return v->value.size();
  }

  std::size_t scan_forward(std::string_view start, int n) override {
    auto it = tree_.create_range(range::UserBound::included(brindle::Slice::from(start)),
                                 range::UserBound::unbounded(), read_seqno());
    return drain(n, [&] { return it.next(); });
  }

  std::size_t scan_backward(std::string_view start, int n) override {
    auto it =
        tree_.create_range(range::UserBound::unbounded(),
                           range::UserBound::included(brindle::Slice::from(start)), read_seqno());
    // Taken from the back of the range, so `start` itself comes first if it is stored.
    return drain(n, [&] { return it.next_back(); });
  }

  std::size_t newest(std::string_view prefix, int n) override {
    auto it = tree_.create_prefix(prefix, read_seqno());
    // A device's keys sort by time, so the last keys under its prefix are the newest.
    return drain(n, [&] { return it.next_back(); });
  }

  // Waits for the flusher to empty sealed_, then asks for one more compaction pass and waits for
  // that. compact_loop clears compaction_wanted_ and sets compacting_ under one hold of the lock,
  // so both are false only once the pass is over.
  void settle() override {
    seal();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sealed_.empty(); });
    compaction_wanted_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !compaction_wanted_ && !compacting_; });
  }

 private:
  // Readers see every write made so far. Versions that flush and compaction drop are below it
  // and shadowed, and no reader reads at an older seqno.
  SeqNo read_seqno() const { return written_.load(std::memory_order_acquire) + 1; }

  // `next` gives an empty optional at the end and otherwise a result that may hold an error.
  // Running out before n items is no failure.
  template <typename Next>
  static std::size_t drain(int n, Next next) {
    std::size_t bytes = 0;
    for (; n > 0; --n) {
      auto item = next();
      if (!item) break;
      if (!item->has_value()) die("sedgeline scan: " + item->error().to_string());
      bytes += (*item)->value.size();
    }
    return bytes;
  }

  // Seals the active memtable for the flusher, waiting while one is still being flushed (two
  // memtables at most, as the peers are set) and while level 0 is at its stop size.
  void seal() {
    std::unique_lock lock(mutex_);
    // The flusher wakes this wait after it pops its entry, the compactor through wake() after each
    // compaction.
    changed_.wait(lock, [&] { return sealed_.empty() && !l0_stopped(); });
    auto sealed = index_.rotate_memtable();
    if (!sealed) return;
    sealed_.push_back(std::move(*sealed));
    changed_.notify_all();
  }

  // Only overlapping segments stop the writer; a level 0 whose segments are disjoint may grow past
  // L0_STOP.
  bool l0_stopped() const {
    return index_.first_level_segment_count() >= Settings::L0_STOP &&
           !index_.is_first_level_disjoint();
  }

  // The database's level-0 slowdown: 10 µs at 20 segments, rising to 1 ms at 31.
  void update_slowdown() {
    static constexpr int DELAY_NS[] = {10000, 20000, 30000,  40000,  50000,  60000,
                                       70000, 80000, 100000, 200000, 500000, 1000000};
    auto l0 = static_cast<int>(index_.first_level_segment_count());
    std::chrono::nanoseconds delay{0};
    if (l0 >= Settings::L0_SLOWDOWN && l0 < Settings::L0_STOP &&
        !index_.is_first_level_disjoint()) {
      // With the slowdown at 20, 24 segments give index 4 and so 50 µs. The table has 12 entries,
      // so L0_STOP may lie at most 12 above L0_SLOWDOWN. From L0_STOP on the delay is 0, as seal
      // blocks there instead.
      delay = std::chrono::nanoseconds(DELAY_NS[l0 - Settings::L0_SLOWDOWN]);
    }
    slowdown_.store(delay, std::memory_order_relaxed);
  }

  void flush_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !sealed_.empty(); });
      if (sealed_.empty()) return;
      // Copies the entry but leaves it in the deque until its segment is registered: the shared
      // pointer keeps the memtable alive without the lock, and a non-empty sealed_ tells seal and
      // settle that a flush is under way.
      auto [id, memtable] = sealed_.front();
      lock.unlock();
      auto segment = check(tree_.flush_memtable(id, *memtable, read_seqno()), "flush");
      std::vector<segment::Segment> segments;
      if (segment) segments.push_back(std::move(*segment));
      tree::inner::MemtableId ids[] = {id};
      check(tree_.register_segments(std::move(segments), ids), "register");
      update_slowdown();
      lock.lock();
      sealed_.pop_front();
      compaction_wanted_ = true;
      changed_.notify_all();
    }
  }

  bool has_work() const {
    auto choice = index_.inner()->with_levels_read(
        [&](const auto& levels) { return strategy_->choose(levels, index_.config()); });
    return !std::holds_alternative<compaction::DoNothing>(choice);
  }

  void compact_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || compaction_wanted_; });
      if (stopping_) return;
      // Cleared before the work, so a flush that finishes meanwhile sets it again and gets another
      // pass.
      compaction_wanted_ = false;
      compacting_ = true;
      lock.unlock();
      // One compaction can make another one due, so this goes on until the strategy chooses to do
      // nothing.
      while (has_work() && !stop_requested()) {
        check(index_.compact(strategy_, read_seqno()), "compact");
        update_slowdown();
        wake();
      }
      lock.lock();
      compacting_ = false;
      changed_.notify_all();
    }
  }

  // Wakes a writer waiting for level 0 to shrink; the lock orders the change before its check.
  void wake() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  bool stop_requested() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  any_tree::AnyTree tree_;
  const tree::Tree& index_;  // the tree itself, or the blob tree's index
  std::shared_ptr<const compaction::CompactionStrategy> strategy_;
  std::atomic<SeqNo> written_{0};
  std::atomic<std::chrono::nanoseconds> slowdown_{std::chrono::nanoseconds{0}};

  // Guards sealed_ and the three flags; flushes and compactions run without it, so the writer can
  // seal meanwhile.
  std::mutex mutex_;
  // Shared by waits with different conditions, hence notify_all: a single wake-up could go to a
  // thread whose condition is still false.
  std::condition_variable changed_;
  // Holds at most one entry, since seal waits for it to be empty before pushing.
  std::deque<std::pair<tree::inner::MemtableId, std::shared_ptr<memtable::Memtable>>> sealed_;
  bool compaction_wanted_ = false;
  bool compacting_ = false;
  bool stopping_ = false;
  std::thread flusher_;
  std::thread compactor_;
};

}  // namespace

std::unique_ptr<Engine> open_sedgeline(const Settings& s) {
  return std::make_unique<SedgelineEngine>(s);
}

}  // namespace storage_bench
