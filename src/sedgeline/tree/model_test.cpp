// Randomized comparison of the tree's point reads with a reference map of every version.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "sedgeline/snapshot.h"
#include "sedgeline/testing.h"
#include "testkit/files.h"

namespace sedgeline::tree {
namespace {

struct ModelVersion {
  SeqNo seqno;
  ValueType type;
  std::string value;
};

// One generator drives keys, operations and read bounds, so a fixed seed repeats the whole run;
// one extra draw anywhere shifts every later choice.
class Model {
 public:
  explicit Model(std::uint64_t seed) : rng_(seed) {}

  // Zero padding makes byte order equal numeric order for key0000 to key0299, which the splitting
  // by number into disjoint runs depends on.
  std::string key() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key%04d", static_cast<int>(rng_() % 300));
    return buf;
  }
  // Records the version before the tree has it, so the caller must apply the result before the
  // next read. Sequence numbers must rise from call to call, since expected() takes the last match
  // in a key's list as the newest.
  InternalValue op(SeqNo seqno) {
    std::string k = key();
    auto roll = rng_() % 100;
    ValueType type = roll < 70   ? ValueType::Value
                     : roll < 85 ? ValueType::Tombstone
                                 : ValueType::WeakTombstone;
    std::string v;
    if (type == ValueType::Value) {
      // The sequence number in front makes every version's value distinct, so a read that returns
      // a stale version fails the comparison. About one value in ten exceeds the 1024-byte block
      // size that run() sets.
      v = std::to_string(seqno) + std::string(rng_() % 10 == 0 ? 1500 : rng_() % 40, 'v');
    }
    versions_[k].push_back({seqno, type, v});
    return InternalValue::from_components(k, v, seqno, type);
  }
  void persist(SeqNo seqno) { persisted_.insert(seqno); }

  std::optional<std::string> expected(const std::string& key, SeqNo bound,
                                      bool persisted_only) const {
    auto it = versions_.find(key);
    if (it == versions_.end()) return std::nullopt;
    for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) {
      // The bound is exclusive: with versions 3, 7 and 9, a read at 9 answers from 7.
      if (v->seqno >= bound) continue;
      // Skipping a lost version lets an older one show again: if a tombstone at 9 was never
      // flushed, the persisted value at 7 is expected after reopening.
      if (persisted_only && !persisted_.contains(v->seqno)) continue;
      if (v->type != ValueType::Value) return std::nullopt;
      return v->value;
    }
    return std::nullopt;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::map<std::string, std::vector<ModelVersion>> versions_;
  std::set<SeqNo> persisted_;
};

// Entries of `ops` split by key into `parts` disjoint runs, each sorted as a segment wants it.
std::vector<std::vector<InternalValue>> split(std::vector<InternalValue> ops, int parts) {
  std::sort(ops.begin(), ops.end());
  std::vector<std::vector<InternalValue>> out(static_cast<std::size_t>(parts));
  for (auto& v : ops) {
    int k = std::stoi(std::string(v.key.user_key.view().substr(3)));
    // With 4 parts, key 74 gives 296 / 300 = 0 and key 75 gives 300 / 300 = 1. All versions of a
    // key land in the same run, and appending in sorted order keeps each run sorted.
    out[static_cast<std::size_t>(k * parts / 300)].push_back(std::move(v));
  }
  return out;
}

void check_reads(const Tree& t, Model& m, SeqNo max_seqno, bool persisted_only, int reads) {
  for (int i = 0; i < reads; ++i) {
    std::string key = m.key();
    // Bounds run from 0, which sees nothing, to two past the newest write.
    SeqNo bound = m.rng()() % (max_seqno + 3);
    auto got = snapshot::Snapshot{t, bound}.get(key);
    ASSERT_TRUE(got) << got.error().to_string();
    std::optional<std::string> have;
    if (*got) have = std::string((*got)->view());
    ASSERT_EQ(have, m.expected(key, bound, persisted_only)) << key << " below " << bound;
  }
}

void run(CompressionType compression, std::uint64_t seed) {
  testkit::TempDir dir;
  Model m(seed);
  SeqNo seqno = 0;
  {
    auto t = *config::Config::create(dir.path())
                  .compression(compression)
                  .data_block_size(1024)
                  .index_block_size(1024)
                  .open();

    // Oldest data: a disjoint level of 4 segments (searched by position) at level 2, then one of
    // 3 segments (walked) at level 1.
    for (auto [level, parts] : {std::pair{2, 4}, std::pair{1, 3}}) {
      // Level 2 takes sequence numbers 1 to 600 and level 1 takes 601 to 1200, so the upper level
      // holds the newer data.
      std::vector<InternalValue> ops;
      for (int i = 0; i < 600; ++i) {
        ops.push_back(m.op(++seqno));
        m.persist(seqno);
      }
      std::vector<segment::Segment> segs;
      for (const auto& run : split(ops, parts)) segs.push_back(testing::tree_segment(t, run, 1024));
      testing::add_to_level(t, segs, static_cast<std::uint8_t>(level));
      ASSERT_TRUE(t.inner()->snapshot_of_levels()[static_cast<std::size_t>(level)]->is_disjoint);
    }

    // Newer data through the write path: rotations, and flushes of the oldest sealed memtable
    // into level 0.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<memtable::Memtable>>> sealed;
    for (int i = 0; i < 1800; ++i) {
      auto v = m.op(++seqno);
      if (v.key.value_type == ValueType::Value) {
        t.insert(v.key.user_key, v.value, v.key.seqno);
      } else if (v.key.value_type == ValueType::Tombstone) {
        t.remove(v.key.user_key, v.key.seqno);
      } else {
        t.remove_weak(v.key.user_key, v.key.seqno);
      }
      // Twelve rotations against six flushes leave six sealed memtables at the end, so the last
      // reads cross memtables and levels.
      if (i % 150 == 149) {
        if (auto r = t.rotate_memtable()) sealed.push_back(*r);
      }
      if (i % 300 == 299 && !sealed.empty()) {
        auto [id, memtable] = sealed.front();
        sealed.erase(sealed.begin());
        auto it = memtable->iter();
        while (auto e = it.next()) m.persist(e->key.seqno);
        // A threshold of 0 lets the flush drop no version, which the model needs because reads may
        // use any older bound.
        auto seg = t.flush_memtable(id, *memtable, 0);
        ASSERT_TRUE(seg && *seg);
        std::uint64_t ids[] = {id};
        ASSERT_TRUE(t.register_segments({**seg}, ids));
      }
      // These reads come one write after a rotation, or after the very first write, when the
      // active memtable holds a single entry.
      if (i % 450 == 0) check_reads(t, m, seqno, false, 50);
    }
    ASSERT_GE(t.first_level_segment_count(), 3u);
    ASSERT_FALSE(t.inner()->sealed_memtable_ids().empty());
    check_reads(t, m, seqno, false, 3000);
  }

  // After reopening only what was written to segments is there.
  auto t = *config::Config::create(dir.path()).open();
  // The bound still reaches 3000 although the newest 900 writes, 2101 to 3000, were never flushed:
  // reads there must fall back to persisted versions.
  check_reads(t, m, seqno, true, 3000);
}

TEST(TreeModel, PointReadsMatchTheReference) { run(CompressionType::None, 0x5eed1e); }
TEST(TreeModel, PointReadsMatchTheReferenceWithLz4) { run(CompressionType::Lz4, 0xb10c); }

}  // namespace
}  // namespace sedgeline::tree
