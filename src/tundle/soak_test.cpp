// A small write buffer and journal budget under a steady stream of commits: the writer never
// stalls for good, memory stays within the write buffer, and old journals go.
#include <gtest/gtest.h>

#include <thread>

#include "testkit/bytes.h"
#include "testkit/files.h"
#include "tundle/test_util.h"

namespace tundle {
namespace {

namespace fs = std::filesystem;
using testing::unwrap;

constexpr std::uint64_t MIB = 1024 * 1024;

TEST(Soak, SmallBudgetsKeepMemoryAndJournalsBounded) {
  testkit::TempDir dir;
  const std::uint64_t write_buffer = 1 * MIB;
  auto ks =
      unwrap(tx::keyspace::TransactionalKeyspace::open(config::Config(dir.path())
                                                           .max_write_buffer_size(write_buffer)
                                                           .max_journaling_size(160 * MIB)
                                                           .flush_workers(2)
                                                           .compaction_workers(2)));
  tundle::partition::options::CreateOptions leveled, fifo;
  leveled.max_memtable_size = 128 * 1024;
  fifo.max_memtable_size = 128 * 1024;
  fifo.compaction_strategy = tundle::partition::options::Fifo{1 * MIB, std::nullopt};
  auto a = unwrap(ks.open_partition("a", leveled));
  auto b = unwrap(ks.open_partition("b", leveled));
  auto log = unwrap(ks.open_partition("log", fifo));

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> highest_buffer{0};
  std::thread watcher([&] {
    while (!done.load()) {
      std::uint64_t w = ks.inner()->write_buffer_size().load();
      std::uint64_t seen = highest_buffer.load();
      while (w > seen && !highest_buffer.compare_exchange_weak(seen, w)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  constexpr int COMMITS = 6000;
  for (int i = 0; i < COMMITS; ++i) {
    auto tx = ks.write_tx();
    std::string key = "k" + std::to_string(i % 5000);
    tx.insert(i % 3 == 0 ? a : b, key, std::string(100 + i % 400, 'v'));
    tx.insert(log, "e" + std::to_string(i), testkit::noise(300, i));
    unwrap(std::move(tx).commit());
  }
  done.store(true);
  watcher.join();

  // One batch past the budget at the most: a commit adds before its halt.
  EXPECT_LE(highest_buffer.load(), write_buffer + 8 * 1024);
  std::size_t sealed = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "journals")) {
    if (e.path().extension() == ".sealed") ++sealed;
  }
  EXPECT_LE(sealed, 6u);
  EXPECT_FALSE(fs::exists(dir.path() / "journals" / "0.sealed"));
  auto tx = ks.read_tx();
  EXPECT_TRUE(testing::get_string(tx, b, "k4999") == std::string(100 + 4999 % 400, 'v'));
  EXPECT_FALSE(testing::get_string(tx, log, "e0").has_value());  // dropped, first in first out
  EXPECT_TRUE(testing::get_string(tx, log, "e5999").has_value());
}

}  // namespace
}  // namespace tundle
