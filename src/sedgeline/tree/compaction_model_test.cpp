// Randomized comparison of range, prefix and point reads at open snapshots with a reference of
// every version written, across memtables, level 0 and disjoint levels, while flushes and
// compactions of every strategy run: no snapshot may see a change.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "sedgeline/compaction/fifo.h"
#include "sedgeline/compaction/leveled.h"
#include "sedgeline/compaction/maintenance.h"
#include "sedgeline/compaction/tiered.h"
#include "sedgeline/snapshot.h"
#include "sedgeline/testing.h"
#include "testkit/files.h"

namespace sedgeline::tree {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using range::UserBound;

// One write of a key, kept for good even when the tree may already have dropped its counterpart.
struct Version {
  SeqNo seqno;
  ValueType type;
  std::string value;
};

// The model the tree is compared with. It discards nothing, so it can answer for any seqno.
// Versions of a key must be added in ascending seqno, because newest relies on that order.
class Reference {
 public:
  void add(const InternalValue& v) {
    versions_[std::string(v.key.user_key.view())].push_back(
        {v.key.seqno, v.key.value_type, std::string(v.value.view())});
  }
  // What a snapshot at `seqno` reads between the bounds.
  Pairs read(SeqNo seqno, const UserBound& lo, const UserBound& hi) const {
    // The map iterates in ascending key order, which is the order the tree's scans are expected to
    // give.
    Pairs out;
    for (const auto& [key, versions] : versions_) {
      if (!inside(key, lo, hi)) continue;
      if (auto v = newest(versions, seqno)) out.emplace_back(key, *v);
    }
    return out;
  }
  std::optional<std::string> get(const std::string& key, SeqNo seqno) const {
    auto it = versions_.find(key);
    return it == versions_.end() ? std::nullopt : newest(it->second, seqno);
  }

 private:
  static std::optional<std::string> newest(const std::vector<Version>& versions, SeqNo seqno) {
    // Walks from the latest write back and skips versions at or above `seqno`. With versions 3, 7
    // and 9, a read at 7 finds 3, and a read at 8 finds 7.
    for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
      if (v->seqno >= seqno) continue;
      // A tombstone ends the search instead of exposing what it covers: with a value at 3 and a
      // tombstone at 5, a read at 6 finds nothing.
      if (v->type != ValueType::Value) return std::nullopt;
      return v->value;
    }
    return std::nullopt;
  }
  // A side that is neither Included nor Excluded sets no limit. From k050 included to k100
  // excluded, k050 and k099 are inside and k100 is not.
  static bool inside(std::string_view key, const UserBound& lo, const UserBound& hi) {
    if (lo.kind == BoundKind::Included && key < lo.key.view()) return false;
    if (lo.kind == BoundKind::Excluded && key <= lo.key.view()) return false;
    if (hi.kind == BoundKind::Included && key > hi.key.view()) return false;
    if (hi.kind == BoundKind::Excluded && key >= hi.key.view()) return false;
    return true;
  }
  std::map<std::string, std::vector<Version>> versions_;
};

// Reads from both ends as `pattern` repeats and returns the pairs in forward order. Over a, b, c,
// d, "fb" reads a, d, b, c; front holds a, b and back holds d, c, which is appended reversed. The
// first end from either side stops the read, so pairs left unread show up as a mismatch in the
// caller's comparison.
Pairs read_iter(range::TreeIter& it, std::string_view pattern) {
  Pairs front, back;
  for (std::size_t i = 0;; ++i) {
    bool forward = pattern[i % pattern.size()] == 'f';
    auto item = forward ? it.next() : it.next_back();
    if (!item) break;
    if (!*item) {
      ADD_FAILURE() << item->error().to_string();
      break;
    }
    (forward ? front : back)
        .emplace_back(std::string((*item)->key.user_key.view()),
                      std::string((*item)->value.view()));
  }
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

// Passes a strategy's choices on and counts them by kind and destination.
class Counting : public compaction::CompactionStrategy {
 public:
  explicit Counting(std::shared_ptr<const compaction::CompactionStrategy> s)
      : inner_(std::move(s)) {}
  // Counts the choice before it is carried out, so the numbers tell what was chosen, not what
  // succeeded.
  compaction::Choice choose(const level_manifest::LevelManifest& m,
                            const config::Config& c) const override {
    auto choice = inner_->choose(m, c);
    if (auto* merge = std::get_if<compaction::Merge>(&choice)) ++merges[merge->dest_level];
    if (std::holds_alternative<compaction::Move>(choice)) ++moves;
    return choice;
  }
  // Keyed by destination level. Both counters are mutable because choose is const.
  mutable std::map<int, int> merges;
  mutable int moves = 0;

 private:
  std::shared_ptr<const compaction::CompactionStrategy> inner_;
};

// Drives one tree and the reference with the same random writes. Each step writes a batch, then
// rotates, flushes, compacts, or opens or closes a snapshot. Flushes and compactions go through
// checked, which compares the open snapshots before and after.
class CompactionModel {
 public:
  // Four levels are numbered 0 to 3. Blocks of 1024 bytes are small against values of up to about
  // 200 bytes, so a segment soon spans several.
  CompactionModel(std::uint64_t seed, CompressionType compression)
      : rng_(seed),
        tree_(*config::Config::create(dir_.path())
                   .level_count(4)
                   .data_block_size(1024)
                   .index_block_size(1024)
                   .compression(compression)
                   .open()) {}

  void run(int steps) {
    using namespace compaction;
    const std::vector<std::shared_ptr<const Counting>> strategies{
        std::make_shared<Counting>(std::make_shared<leveled::Strategy>(2048, 4, 2)),
        std::make_shared<Counting>(std::make_shared<tiered::Strategy>(2048, 3)),
        std::make_shared<Counting>(
            std::make_shared<fifo::Strategy>(~std::uint64_t{0}, std::nullopt)),
        std::make_shared<Counting>(std::make_shared<maintenance::Strategy>()),
    };
    // Steps 0 to 99 use leveled, 100 to 199 tiered, then fifo and maintenance, and step 400 starts
    // over with leveled.
    for (int step = 0; step < steps; ++step) {
      // Each strategy rules for a while, so that level 0 can grow for the maintenance strategy.
      const auto& strategy = strategies[static_cast<std::size_t>(step / 100) % strategies.size()];
      write_batch();
      // A quarter each goes to rotating, flushing and compacting. The rest opens a snapshot for 75
      // to 87 while fewer than five are open, and otherwise closes one if there is any.
      auto roll = rng_() % 100;
      if (roll < 25) {
        if (auto sealed = tree_.rotate_memtable()) sealed_.push_back(*sealed);
      } else if (roll < 50) {
        checked("flush", [&] { flush(); });
      } else if (roll < 75) {
        checked("compaction", [&] { ASSERT_TRUE(tree_.compact(strategy, threshold())); });
      } else if (roll < 88 && snapshots_.size() < 5) {
        // Between the watermark and the next write.
        SeqNo lo = floor_ + 1;
        // With floor_ 40 and seqno_ 50 the choice is 41 to 51, and 51 sees all writes so far.
        SeqNo hi = std::max(lo, seqno_ + 1);
        snapshots_.insert(lo + rng_() % (hi - lo + 1));
      } else if (!snapshots_.empty()) {
        // Erasing by iterator removes a single snapshot even when several share its seqno.
        snapshots_.erase(
            std::next(snapshots_.begin(), static_cast<long>(rng_() % snapshots_.size())));
      }
      // A failed ASSERT only returns from the function it is in, so the loop has to stop itself.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Every strategy had work, and merges reached the last level.
    const Counting& leveled = *strategies[0];
    const Counting& tiered = *strategies[1];
    const Counting& fifo = *strategies[2];
    const Counting& maintenance = *strategies[3];
    // These counts keep the test from passing on a run in which the strategies had nothing to do.
    // A level never merged into reads as 0.
    EXPECT_GT(leveled.moves, 0);
    EXPECT_GT(leveled.merges[1] + leveled.merges[2], 0);
    EXPECT_GT(leveled.merges[3] + tiered.merges[3], 0);
    EXPECT_GT(tiered.merges[1], 0);
    EXPECT_GT(fifo.merges[0], 0);
    EXPECT_GT(maintenance.merges[0], 0);
  }

 private:
  // The watermark the database would pass: below every open snapshot, and never lower than before.
  SeqNo threshold() {
    // Open snapshots 41 and 60 give 40; none open with seqno_ 50 gives 51. Snapshots start at
    // floor_ + 1, so at 1 or more, and the subtraction cannot wrap.
    SeqNo t = snapshots_.empty() ? seqno_ + 1 : *snapshots_.begin() - 1;
    floor_ = std::max(floor_, t);
    return floor_;
  }

  void write_batch() {
    // Writes 1 to 12 entries, each with the next seqno, which gives the reference its ascending
    // order.
    for (std::size_t i = 0, n = 1 + rng_() % 12; i < n; ++i) {
      ++seqno_;
      InternalValue v;
      auto roll = rng_() % 100;
      if (roll < 10 && !weak_pending_.empty()) {
        // Weak tombstones delete the single value of a key written once.
        auto key = weak_pending_.back();
        // Removed from the list so that the key is deleted once at most; the counter never hands
        // out the same key again.
        weak_pending_.pop_back();
        v = InternalValue::from_components(key, "", seqno_, ValueType::WeakTombstone);
      } else if (roll < 18) {
        char key[16];
        std::snprintf(key, sizeof key, "w%05d", weak_keys_++);
        weak_pending_.push_back(key);
        v = InternalValue::from_components(key, "once" + std::to_string(seqno_), seqno_,
                                           ValueType::Value);
      } else {
        char key[16];
        // Only 150 keys, k000 to k149, so they are overwritten often and gather many versions.
        std::snprintf(key, sizeof key, "k%03d", static_cast<int>(rng_() % 150));
        bool tomb = rng_() % 100 < 20;
        // Starting with the seqno makes each version's value distinct, so reading a stale one
        // cannot go unnoticed.
        std::string value = std::to_string(seqno_) + ":";
        for (std::size_t j = 0, len = rng_() % 200; j < len; ++j) {
          value += static_cast<char>('a' + rng_() % 26);  // barely compressible
        }
        v = InternalValue::from_components(key, tomb ? "" : value, seqno_,
                                           tomb ? ValueType::Tombstone : ValueType::Value);
      }
      tree_.append_entry(v);
      reference_.add(v);
    }
  }

  // A random choice of sealed memtables, not always the oldest, flushed and registered at once.
  void flush() {
    if (sealed_.empty()) return;
    SeqNo t = threshold();
    std::vector<segment::Segment> segments;
    std::vector<std::uint64_t> ids;
    for (auto it = sealed_.begin(); it != sealed_.end();) {
      // Skips about one in three, which lets a newer memtable be flushed before an older one. The
      // last is never skipped, so each call flushes at least one.
      if (rng_() % 3 == 0 && it + 1 != sealed_.end()) {
        ++it;
        continue;
      }
      auto seg = tree_.flush_memtable(it->first, *it->second, t);
      ASSERT_TRUE(seg) << seg.error().to_string();
      // The id is registered even when the flush yields no segment.
      if (*seg) segments.push_back(**seg);
      ids.push_back(it->first);
      it = sealed_.erase(it);
    }
    ASSERT_TRUE(tree_.register_segments(std::move(segments), ids));
  }

  // Runs a flush or compaction between two reads of every open snapshot; one iterator per
  // snapshot is opened before and finished after it.
  template <class F>
  void checked(const char* what, F&& change) {
    // An iterator kept open across the change, with the pairs it has read so far.
    struct Open {
      SeqNo seqno;
      range::TreeIter iter;
      Pairs read;
    };
    std::vector<Open> open;
    for (SeqNo s : snapshots_) {
      Pairs want = reference_.read(s, {}, {});
      // Comparing first shows that a later difference comes from the change and not from an
      // earlier step.
      ASSERT_EQ(scan(s, {}, {}, "f"), want) << "before " << what << " at " << s;
      Open o{s, tree_.create_internal_range({}, {}, s), {}};
      // Reads from none to all of the expected pairs before the change, so the iterator may be
      // caught untouched, midway or just short of its end.
      for (std::size_t i = 0, n = rng_() % (want.size() + 1); i < n; ++i) {
        auto item = o.iter.next();
        ASSERT_TRUE(item && *item);
        o.read.emplace_back(std::string((*item)->key.user_key.view()),
                            std::string((*item)->value.view()));
      }
      open.push_back(std::move(o));
    }
    change();
    if (::testing::Test::HasFatalFailure()) return;
    for (auto& o : open) {
      Pairs rest = read_iter(o.iter, "f");
      o.read.insert(o.read.end(), rest.begin(), rest.end());
      // What was read before and after the change must join into one unbroken view, with nothing
      // lost, repeated or newer.
      ASSERT_EQ(o.read, reference_.read(o.seqno, {}, {})) << "iterator across " << what;
      check_snapshot(o.seqno, what);
    }
  }

  // Opens fresh reads after the change: a full scan in a random direction pattern, two prefixes,
  // one bounded range and ten point reads.
  void check_snapshot(SeqNo s, const char* what) {
    static constexpr std::string_view PATTERNS[] = {"b", "fb", "bbf", "ffffb"};
    std::string_view pattern = PATTERNS[rng_() % std::size(PATTERNS)];
    ASSERT_EQ(scan(s, {}, {}, pattern), reference_.read(s, {}, {}))
        << "after " << what << " at " << s << " reading " << pattern;
    // Prefixes: of every key, of a family, of one key and its extensions, and of none.
    static constexpr std::string_view PREFIXES[] = {"",  "k",     "k0", "k07", "k149",
                                                    "w", "w0000", "x",  "\xff"};
    for (int i = 0; i < 2; ++i) {
      std::string_view prefix = PREFIXES[rng_() % std::size(PREFIXES)];
      // The reference knows only bounds, so the prefix is converted for it while the tree takes
      // its own prefix path.
      auto [lo, hi] = range::prefix_to_range(prefix);
      auto it = tree_.create_prefix(prefix, s);
      ASSERT_EQ(read_iter(it, "fb"), reference_.read(s, lo, hi)) << "prefix " << prefix;
    }
    auto lo = UserBound::included(brindle::Slice::from("k050"));
    auto hi = UserBound::excluded(brindle::Slice::from("k100"));
    ASSERT_EQ(scan(s, lo, hi, "bf"), reference_.read(s, lo, hi));
    for (int i = 0; i < 10; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%03d", static_cast<int>(rng_() % 150));
      auto got = snapshot::Snapshot{tree_, s}.get(key);
      ASSERT_TRUE(got) << got.error().to_string();
      // Stays empty for a missing or deleted key, which keeps that apart from an empty value.
      std::optional<std::string> have;
      if (*got) have = std::string((*got)->view());
      ASSERT_EQ(have, reference_.get(key, s)) << key << " at " << s;
    }
  }

  Pairs scan(SeqNo s, const UserBound& lo, const UserBound& hi, std::string_view pattern) {
    auto it = tree_.create_internal_range(lo, hi, s);
    return read_iter(it, pattern);
  }

  // Seeded by the test, so a failing run can be repeated.
  std::mt19937_64 rng_;
  // Declared before tree_, which opens inside it; destruction runs in reverse, so the tree goes
  // first.
  testkit::TempDir dir_;
  Tree tree_;
  Reference reference_;
  SeqNo seqno_ = 0;
  // The highest threshold used so far. Versions hidden below it may be gone, so new snapshots must
  // open above it.
  SeqNo floor_ = 0;
  // Sorted, so the first element is the oldest view, which limits the threshold.
  std::multiset<SeqNo> snapshots_;
  // Rotated but not yet flushed, in the order of rotation.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<memtable::Memtable>>> sealed_;
  std::vector<std::string> weak_pending_;
  int weak_keys_ = 0;
};

// 1200 steps give each of the four strategies three turns of 100.
TEST(CompactionModel, SnapshotsReadTheSameAcrossFlushesAndCompactions) {
  CompactionModel(0xc0ffee, CompressionType::None).run(1200);
}

TEST(CompactionModel, SnapshotsReadTheSameAcrossFlushesAndCompactionsWithLz4) {
  CompactionModel(0x1234, CompressionType::Lz4).run(1200);
}

}  // namespace
}  // namespace sedgeline::tree
