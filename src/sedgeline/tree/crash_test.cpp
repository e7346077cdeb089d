// A child process writes segments and replaces the levels file until it is killed with SIGKILL
// at a random moment; the tree must always reopen with every reported flush readable.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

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
  for (int flush = 0; flush < 100000; ++flush) {
    for (int i = 0; i < 40; ++i) {
      ++seqno;
      t->insert(brindle::Slice::from(key_of(seqno)), brindle::Slice::from(std::to_string(seqno)),
                seqno);
    }
    try {
      testing::flush_active(*t);
      if (flush % 3 == 2) {
        // Move all of level 0 to level 1 in one levels-file replacement.
        auto& in = *t->inner();
        std::unique_lock lock(in.level_manifest_lock);
        auto l0 = in.level_manifest.level(0)->segments;
        std::vector<std::uint64_t> ids;
        for (const auto& s : l0) ids.push_back(s.id());
        if (!in.level_manifest.atomic_swap(l0, 1, ids)) _exit(3);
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
    ::usleep(static_cast<useconds_t>(2000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    SeqNo n = 0;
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
