// A child process commits batches across partitions and reports each one once its commit has
// returned; the parent kills it with SIGKILL at a random moment and reopens the keyspace. Every
// reported batch must be there, whole; no batch may be there in part; the seqnos go on from the
// highest one. TUNDLE_CRASH_ROUNDS sets the number of rounds (a long run by hand).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "tundle/test_util.h"

namespace tundle {
namespace {

using testing::unwrap;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;

constexpr int PARTITIONS = 3;
constexpr std::uint64_t BATCHES_PER_ROUND = 400;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Batch i writes key "b<i>" into a non-empty set of partitions; one value in five is larger
// than the journal's write buffer.
bool writes_to(std::uint64_t batch, int partition) {
  return ((1 + mix(batch) % 7) >> partition) & 1;
}
std::string key_of(std::uint64_t batch) { return "b" + std::to_string(batch); }
std::string value_of(std::uint64_t batch, int partition) {
  std::uint64_t h = mix(batch * 8 + static_cast<std::uint64_t>(partition));
  std::size_t len = h % 5 == 0 ? 8193 + h % 12000 : 1 + h % 200;
  std::string v(len, '\0');
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<char>(mix(h + i / 8) >> (i % 8 * 8));
  return v;
}

config::Config crash_config(const std::filesystem::path& dir) {
  // Small memtables: sealed journals and their replay are part of every round.
  return config::Config(dir);
}

tundle::partition::options::CreateOptions partition_options() {
  tundle::partition::options::CreateOptions o;
  o.max_memtable_size = 256 * 1024;
  return o;
}

struct Report {
  std::uint64_t batch;
  sedgeline::SeqNo seqno;
};

[[noreturn]] void child(const std::filesystem::path& dir, std::uint64_t first, int fd) {
  auto ks = TransactionalKeyspace::open(crash_config(dir));
  if (!ks) _exit(2);
  std::vector<TransactionalPartitionHandle> parts;
  for (int p = 0; p < PARTITIONS; ++p) {
    auto h = ks->open_partition("p" + std::to_string(p), partition_options());
    if (!h) _exit(3);
    parts.push_back(std::move(*h));
  }
  Report ready{UINT64_MAX, 0};
  if (::write(fd, &ready, sizeof ready) != sizeof ready) _exit(4);
  for (std::uint64_t i = first; i < first + BATCHES_PER_ROUND; ++i) {
    auto tx = ks->write_tx();
    for (int p = 0; p < PARTITIONS; ++p) {
      if (writes_to(i, p)) tx.insert(parts[p], key_of(i), value_of(i, p));
    }
    if (!std::move(tx).commit()) _exit(5);
    Report r{i, ks->inner()->seqno_counter->load() - 1};
    if (::write(fd, &r, sizeof r) != sizeof r) _exit(6);
  }
  for (;;) ::pause();
}

// How many of batch i's writes the keyspace holds: 0, or all of them when `whole`.
int present(const TransactionalKeyspace& ks, const std::vector<TransactionalPartitionHandle>& parts,
            std::uint64_t i, bool* whole) {
  auto tx = ks.read_tx();
  int found = 0, expected = 0;
  *whole = true;
  for (int p = 0; p < PARTITIONS; ++p) {
    if (!writes_to(i, p)) continue;
    ++expected;
    auto v = unwrap(tx.get(parts[p], key_of(i)));
    if (v) {
      ++found;
      if (v->view() != value_of(i, p)) *whole = false;
    }
  }
  if (found != expected) *whole = false;
  return found;
}

TEST(Crash, EveryAcknowledgedBatchSurvivesSigkill) {
  const char* env = std::getenv("TUNDLE_CRASH_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 12;
  testing::TempDir dir;
  std::mt19937_64 rng(0x7ced);
  std::vector<std::uint64_t> acknowledged;
  std::uint64_t next_batch = 0;
  std::uint64_t highest_seqno = 0;
  bool any_seqno = false;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(dir.path(), next_batch, fds[1]);
    }
    ::close(fds[1]);
    Report r{};
    ASSERT_EQ(::read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r)) << "child failed";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    std::uint64_t last = next_batch - 1;
    while (::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
      acknowledged.push_back(r.batch);
      last = r.batch;
      highest_seqno = any_seqno ? std::max(highest_seqno, r.seqno) : r.seqno;
      any_seqno = true;
    }
    ::close(fds[0]);

    auto ks = TransactionalKeyspace::open(crash_config(dir.path()));
    ASSERT_TRUE(ks.has_value()) << ks.error().to_string();
    std::vector<TransactionalPartitionHandle> parts;
    for (int p = 0; p < PARTITIONS; ++p) {
      parts.push_back(unwrap(ks->open_partition("p" + std::to_string(p), partition_options())));
    }
    for (std::uint64_t i : acknowledged) {
      bool whole = false;
      present(*ks, parts, i, &whole);
      ASSERT_TRUE(whole) << "acknowledged batch " << i << " is lost or partial";
    }
    // The batch in flight at the kill is there whole or not at all.
    bool whole = false;
    int found = present(*ks, parts, last + 1, &whole);
    ASSERT_TRUE(found == 0 || whole) << "batch " << last + 1 << " is partial";
    // Nothing past it was ever started.
    ASSERT_EQ(present(*ks, parts, last + 2, &whole), 0);

    sedgeline::SeqNo next = ks->inner()->seqno_counter->load();
    if (any_seqno) {
      ASSERT_EQ(next, highest_seqno + 1 + (found > 0 ? 1 : 0));
    }
    if (found > 0) highest_seqno = next - 1;
    next_batch = last + 2;
  }
  std::printf("crash rounds: %d, acknowledged batches: %zu\n", rounds, acknowledged.size());
}

}  // namespace
}  // namespace tundle
