// A child process commits batches across partitions (one of them a blob tree) and reports each
// one once its commit has returned; the parent kills it with SIGKILL at a random moment and
// reopens the keyspace. Every reported batch must be there, whole; no batch may be there in part;
// the seqnos go on from the highest one. TUNDLE_CRASH_ROUNDS sets the number of rounds (a long
// run by hand).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "testkit/crash_loop.h"
#include "testkit/files.h"
#include "tundle/test_util.h"

namespace tundle {
namespace {

using testing::unwrap;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;

constexpr int PARTITIONS = 3;
// The last partition separates values of 4 KiB and more into its value log.
constexpr int BLOB_PARTITION = PARTITIONS - 1;
constexpr std::uint64_t BATCHES_PER_ROUND = 400;
// A long run starts over in a fresh folder now and then, so that its data and the checks of
// every acknowledged batch stay bounded.
constexpr int ROUNDS_PER_FOLDER = 50;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Batch i writes key "b<i>" into a non-empty set of partitions; one value in five is over 8 KiB.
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

config::Config crash_config(const std::filesystem::path& dir) { return config::Config(dir); }

// Small memtables: flushes, sealed journals and their replay are part of every round.
tundle::partition::options::CreateOptions partition_options(int partition) {
  tundle::partition::options::CreateOptions o;
  o.max_memtable_size = 256 * 1024;
  if (partition == BLOB_PARTITION) {
    o.tree_type = tundle::partition::options::TreeType::Blob;
    o.kv_separation = tundle::partition::options::KvSeparationOptions{
        sedgeline::CompressionType::None, 256 * 1024, 4096};
  }
  return o;
}

std::vector<TransactionalPartitionHandle> open_partitions(TransactionalKeyspace& ks) {
  std::vector<TransactionalPartitionHandle> parts;
  for (int p = 0; p < PARTITIONS; ++p) {
    parts.push_back(unwrap(ks.open_partition("p" + std::to_string(p), partition_options(p))));
  }
  return parts;
}

// A report packs the batch (plus one, so that 0 is "none yet") over its seqno; both rise
// together in a child, so the highest report names the last acknowledged batch and its seqno.
std::uint64_t pack(std::uint64_t batch, sedgeline::SeqNo seqno) {
  return (batch + 1) << 32 | seqno;
}
std::uint64_t batch_of(std::uint64_t report) { return (report >> 32) - 1; }
sedgeline::SeqNo seqno_of(std::uint64_t report) { return report & 0xffffffffu; }

[[noreturn]] void child(const std::filesystem::path& dir, std::uint64_t first, int fd) {
  auto ks = TransactionalKeyspace::open(crash_config(dir));
  if (!ks) _exit(2);
  std::vector<TransactionalPartitionHandle> parts;
  try {
    parts = open_partitions(*ks);
  } catch (...) {
    _exit(3);
  }
  testkit::report_progress(fd, 0);  // ready
  for (std::uint64_t i = first; i < first + BATCHES_PER_ROUND; ++i) {
    auto tx = ks->write_tx();
    for (int p = 0; p < PARTITIONS; ++p) {
      if (writes_to(i, p)) tx.insert(parts[p], key_of(i), value_of(i, p));
    }
    if (!std::move(tx).commit()) _exit(4);
    testkit::report_progress(fd, pack(i, ks->inner()->seqno_counter().load() - 1));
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
  std::mt19937_64 rng(0x7ced);
  std::optional<testkit::TempDir> dir;
  std::uint64_t next_batch = 0;
  // The batches acknowledged in this folder, as runs [first, last].
  std::vector<std::pair<std::uint64_t, std::uint64_t>> acknowledged_runs;
  // The highest seqno handed out in this folder, plus one; 0 while none is.
  sedgeline::SeqNo seqnos_used = 0;
  std::uint64_t acknowledged = 0, in_flight_found = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % ROUNDS_PER_FOLDER == 0) {
      dir.reset();
      dir.emplace();
      next_batch = 0;
      acknowledged_runs.clear();
      seqnos_used = 0;
    }
    std::uint64_t reported = 0;
    testkit::run_until_killed([&](int fd) { child(dir->path(), next_batch, fd); }, rng, false,
                              reported);
    if (::testing::Test::HasFatalFailure()) return;
    // Batches next_batch ..= last were acknowledged in this round.
    const std::uint64_t last = reported == 0 ? next_batch - 1 : batch_of(reported);
    if (reported != 0) {
      acknowledged += last + 1 - next_batch;
      acknowledged_runs.emplace_back(next_batch, last);
      seqnos_used = seqno_of(reported) + 1;
    }

    auto ks = TransactionalKeyspace::open(crash_config(dir->path()));
    ASSERT_TRUE(ks.has_value()) << ks.error().to_string();
    auto parts = open_partitions(*ks);
    for (const auto& [first, end] : acknowledged_runs) {
      for (std::uint64_t i = first; i <= end; ++i) {
        bool whole = false;
        present(*ks, parts, i, &whole);
        ASSERT_TRUE(whole) << "acknowledged batch " << i << " is lost or partial";
      }
    }
    // The batch in flight at the kill is there whole or not at all.
    bool whole = false;
    int found = present(*ks, parts, last + 1, &whole);
    ASSERT_TRUE(found == 0 || whole) << "batch " << last + 1 << " is partial";
    if (found > 0) ++in_flight_found;
    // Nothing past it was ever started.
    ASSERT_EQ(present(*ks, parts, last + 2, &whole), 0);

    sedgeline::SeqNo next = ks->inner()->seqno_counter().load();
    if (seqnos_used > 0) {
      ASSERT_EQ(next, seqnos_used + (found > 0 ? 1 : 0));
    }
    seqnos_used = next;
    next_batch = last + 2;
  }
  std::printf("crash rounds: %d, acknowledged batches: %llu, in-flight batches found whole: %llu\n",
              rounds, static_cast<unsigned long long>(acknowledged),
              static_cast<unsigned long long>(in_flight_found));
}

}  // namespace
}  // namespace tundle
