// A child process writes, flushes, registers and compacts (leveled and tiered, into every level)
// until it is killed with SIGKILL at a random moment; the tree must always reopen with every
// registered flush readable. The blob tree runs the same loop with most values moved to its
// value log, whose files rotate often.
#include <algorithm>
#include <random>

#include "sedgeline/compaction/leveled.h"
#include "sedgeline/compaction/tiered.h"
#include "sedgeline/snapshot.h"
#include "sedgeline/testing.h"
#include "testkit/crash_loop.h"
#include "testkit/files.h"

namespace sedgeline::tree {
namespace {

constexpr int KEYS = 500;

using Open = Result<any_tree::AnyTree> (*)(const std::filesystem::path&);

std::string key_of(SeqNo seqno) { return "key" + std::to_string(seqno % KEYS); }

config::Config tree_config(const std::filesystem::path& dir) {
  return config::Config::create(dir).level_count(3).data_block_size(1024).index_block_size(1024);
}

Result<any_tree::AnyTree> open_standard(const std::filesystem::path& dir) {
  SEDGELINE_TRY(t, tree_config(dir).open());
  return t;
}

Result<any_tree::AnyTree> open_blob(const std::filesystem::path& dir) {
  SEDGELINE_TRY(t, tree_config(dir)
                       .blob_file_separation_threshold(40)
                       .blob_file_target_size(8192)
                       .open_as_blob_tree());
  return t;
}

[[noreturn]] void child(Open open, const std::filesystem::path& dir, int report_fd) {
  auto t = open(dir);
  if (!t) _exit(2);
  const Tree& index = t->index_tree();
  SeqNo seqno = index.get_highest_persisted_seqno().value_or(0);
  auto report = [&] { testkit::report_progress(report_fd, seqno); };
  report();  // reopened
  std::shared_ptr<const compaction::CompactionStrategy> strategies[] = {
      std::make_shared<compaction::leveled::Strategy>(4096, 2, 2),
      std::make_shared<compaction::tiered::Strategy>(4096, 2)};
  for (int flush = 0; flush < 100000; ++flush) {
    for (int i = 0; i < 100; ++i) {
      ++seqno;
      t->insert(brindle::Slice::from(key_of(seqno)),
                brindle::Slice::from(std::to_string(seqno) + std::string(seqno % 97, 'v')), seqno);
    }
    try {
      testing::flush_active(*t, seqno + 1);
      report();
      if (auto r = index.compact(strategies[(flush / 20) % 2], seqno + 1); !r) _exit(3);
    } catch (...) {
      _exit(4);
    }
  }
  _exit(0);
}

void kill_loop(Open open, const testkit::TempDir& dir) {
  std::mt19937_64 rng(0xdead);
  SeqNo reported = 0;
  for (int round = 0; round < 25; ++round) {
    testkit::run_until_killed([&](int fd) { child(open, dir.path(), fd); }, rng, round % 2 == 0,
                              reported);
    if (::testing::Test::HasFatalFailure()) return;

    auto t = open(dir.path());
    ASSERT_TRUE(t) << "round " << round << ": " << t.error().to_string();
    EXPECT_GE(t->index_tree().get_highest_persisted_seqno().value_or(0), reported);
    for (int k = 0; k < KEYS; ++k) {
      // The newest version of the key, which no older one may replace.
      SeqNo want = reported - (reported + KEYS - static_cast<SeqNo>(k)) % KEYS;
      auto got = snapshot::Snapshot{*t, MAX_SEQNO}.get("key" + std::to_string(k));
      ASSERT_TRUE(got) << got.error().to_string();
      if (want == 0 || want > reported) continue;
      ASSERT_TRUE(*got) << "key" << k << " round " << round;
      SeqNo have = std::stoull(std::string((*got)->view()));
      EXPECT_GE(have, want) << "key" << k << " round " << round;
      EXPECT_EQ(have % KEYS, static_cast<SeqNo>(k));
      EXPECT_EQ((*got)->size(), std::to_string(have).size() + have % 97);
    }
    auto it = t->create_range({}, {}, MAX_SEQNO);
    std::size_t count = 0;
    while (auto item = it.next()) {
      ASSERT_TRUE(*item) << item->error().to_string();
      ++count;
    }
    EXPECT_GE(count, std::min<SeqNo>(reported, KEYS));
    EXPECT_LE(count, static_cast<std::size_t>(KEYS));
  }
  // Merges reached the last level.
  auto t = *open(dir.path());
  EXPECT_GT(t.index_tree().inner()->snapshot_of_levels()[2]->len(), 0u);
  EXPECT_GT(reported, 0u);
}

TEST(TreeCrash, ReopensAfterKillDuringFlushRegistrationAndCompaction) {
  testkit::TempDir dir;
  kill_loop(open_standard, dir);
}

TEST(TreeCrash, BlobTreeReopensWithEveryRegisteredValueReadable) {
  testkit::TempDir dir;
  kill_loop(open_blob, dir);
  // Values went to the value log, and what interrupted flushes left there is gone.
  auto t = *open_blob(dir.path());
  auto listed = std::get<blob_tree::BlobTree>(t.kind).blobs().manifest().list_segment_ids();
  EXPECT_GT(listed.size(), 10u);
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "blobs" / "segments")) {
    EXPECT_TRUE(
        std::binary_search(listed.begin(), listed.end(), std::stoull(e.path().filename().string())))
        << e.path();
    ++files;
  }
  EXPECT_EQ(files, listed.size());
}

}  // namespace
}  // namespace sedgeline::tree
