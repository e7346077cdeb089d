// A child process writes segments and replaces the levels file (flushes into level 0, merges
// of level 0 into level 1) until it is killed with SIGKILL
// at a random moment; the tree must always reopen with every reported flush readable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "sedgeline/segment/range.h"
#include "sedgeline/snapshot.h"
#include "sedgeline/test_util.h"

namespace sedgeline::tree {
namespace {

constexpr int KEYS = 50;

std::string key_of(SeqNo seqno) { return "key" + std::to_string(seqno % KEYS); }

[[noreturn]] void child(const std::filesystem::path& dir, int report_fd) {
  auto t = config::Config::create(dir).open();
  if (!t) _exit(2);
  SeqNo seqno = t->get_highest_persisted_seqno().value_or(0);
  if (::write(report_fd, &seqno, sizeof seqno) != sizeof seqno) _exit(5);  // reopened
  for (int flush = 0; flush < 100000; ++flush) {
    for (int i = 0; i < 40; ++i) {
      ++seqno;
      t->insert(brindle::Slice::from(key_of(seqno)), brindle::Slice::from(std::to_string(seqno)),
                seqno);
    }
    try {
      testing::flush_active(*t);
      if (flush % 3 == 2) {
        // Merge all of level 0 into one new level-1 segment, in one levels-file replacement.
        auto l0 = t->inner()->level_manifest.level(0)->segments;
        std::vector<InternalValue> entries;
        std::vector<std::uint64_t> ids;
        for (const auto& seg : l0) {
          ids.push_back(seg.id());
          auto range =
              seg.range(Bound<brindle::Slice>::unbounded(), Bound<brindle::Slice>::unbounded());
          while (auto item = range.next()) {
            if (!*item) _exit(3);
            entries.push_back(**item);
          }
        }
        std::sort(entries.begin(), entries.end());
        auto merged = testing::tree_segment(*t, entries);
        auto& in = *t->inner();
        std::unique_lock lock(in.level_manifest_lock);
        if (!in.level_manifest.atomic_swap({merged}, 1, ids)) _exit(3);
      }
    } catch (...) {
      _exit(4);
    }
    if (::write(report_fd, &seqno, sizeof seqno) != sizeof seqno) _exit(5);
  }
  _exit(0);
}

TEST(TreeCrash, ReopensAfterKillDuringSegmentWritesAndLevelsReplacement) {
  testing::TempDir dir;
  std::mt19937_64 rng(0xdead);
  SeqNo reported = 0;
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    SeqNo n = 0;
    // The kill comes at a random moment after the child has reopened the tree.
    ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    if (round % 2 == 0) {
      // Every other round lets one flush finish first, so that progress does not depend on how
      // fast this machine syncs.
      ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
      reported = std::max(reported, n);
    }
    ::usleep(static_cast<useconds_t>(rng() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == sizeof n) reported = std::max(reported, n);
    ::close(fds[0]);

    auto t = config::Config::create(dir.path()).open();
    ASSERT_TRUE(t) << "round " << round << ": " << t.error().to_string();
    EXPECT_GE(t->get_highest_persisted_seqno().value_or(0), reported);
    for (int k = 0; k < KEYS; ++k) {
      // The newest version of the key at or below the last reported flush.
      SeqNo want = reported - (reported + KEYS - static_cast<SeqNo>(k)) % KEYS;
      auto got = snapshot::Snapshot{*t, reported + 1}.get("key" + std::to_string(k));
      ASSERT_TRUE(got) << got.error().to_string();
      if (want == 0 || want > reported) {
        EXPECT_FALSE(*got);
      } else {
        ASSERT_TRUE(*got) << "key" << k << " round " << round;
        EXPECT_EQ((*got)->view(), std::to_string(want));
      }
    }
  }
  EXPECT_GT(reported, 0u);
}

}  // namespace
}  // namespace sedgeline::tree
