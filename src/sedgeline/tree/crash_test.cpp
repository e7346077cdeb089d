// A child process writes, flushes, registers and compacts (leveled and tiered, into every level)
// until it is killed with SIGKILL at a random moment; the tree must always reopen with every
// registered flush readable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "sedgeline/compaction/leveled.h"
#include "sedgeline/compaction/tiered.h"
#include "sedgeline/snapshot.h"
#include "sedgeline/test_util.h"

namespace sedgeline::tree {
namespace {

constexpr int KEYS = 500;

std::string key_of(SeqNo seqno) { return "key" + std::to_string(seqno % KEYS); }

config::Config tree_config(const std::filesystem::path& dir) {
  return config::Config::create(dir).level_count(3).data_block_size(1024).index_block_size(1024);
}

[[noreturn]] void child(const std::filesystem::path& dir, int report_fd) {
  auto t = tree_config(dir).open();
  if (!t) _exit(2);
  SeqNo seqno = t->get_highest_persisted_seqno().value_or(0);
  auto report = [&] {
    if (::write(report_fd, &seqno, sizeof seqno) != sizeof seqno) _exit(5);
  };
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
      if (auto r = t->compact(strategies[(flush / 20) % 2], seqno + 1); !r) _exit(3);
    } catch (...) {
      _exit(4);
    }
  }
  _exit(0);
}

TEST(TreeCrash, ReopensAfterKillDuringFlushRegistrationAndCompaction) {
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
      // Every other round lets a few flushes finish first, so that progress does not depend on
      // how fast this machine syncs.
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
        reported = std::max(reported, n);
      }
    }
    ::usleep(static_cast<useconds_t>(rng() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == sizeof n) reported = std::max(reported, n);
    ::close(fds[0]);

    auto t = tree_config(dir.path()).open();
    ASSERT_TRUE(t) << "round " << round << ": " << t.error().to_string();
    EXPECT_GE(t->get_highest_persisted_seqno().value_or(0), reported);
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
    }
    auto it = t->create_internal_range({}, {}, MAX_SEQNO);
    std::size_t count = 0;
    while (auto item = it.next()) {
      ASSERT_TRUE(*item) << item->error().to_string();
      ++count;
    }
    EXPECT_GE(count, std::min<SeqNo>(reported, KEYS));
    EXPECT_LE(count, static_cast<std::size_t>(KEYS));
  }
  // Merges reached the last level.
  auto t = *tree_config(dir.path()).open();
  EXPECT_GT(t.inner()->level_manifest.level(2)->len(), 0u);
  EXPECT_GT(reported, 0u);
}

}  // namespace
}  // namespace sedgeline::tree
