/*
 * Checks the block cache and the descriptor table by what a caller can see: which block comes
 * back, total weight, open handle counts and bytes read. Both have to stay within a budget, while
 * a block or handle that a caller still holds goes on working after eviction. The order of calls
 * matters, since it decides which entry is evicted.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "sedgeline/block_cache.h"
#include "sedgeline/descriptor_table.h"
#include "sedgeline/testing.h"
#include "testkit/files.h"

namespace sedgeline {
namespace {

using descriptor_table::FileDescriptorTable;
using descriptor_table::TreeSegmentId;

// Sets just the header length, which is what the cache weighs; no real contents are needed.
std::shared_ptr<const segment::block::DataBlock> data_block(std::uint32_t weight) {
  auto b = std::make_shared<segment::block::DataBlock>();
  b->header.uncompressed_length = weight;
  return b;
}

TEST(BlockCache, StoresWithinItsBudgetAndHandsOutSharedBlocks) {
  block_cache::BlockCache cache(1000);
  auto b = data_block(400);
  cache.store_data_block(1, 2, 0, b);
  EXPECT_EQ(cache.lookup_data_block(1, 2, 0), b);
  EXPECT_EQ(cache.lookup_data_block(1, 2, 30), nullptr);
  EXPECT_EQ(cache.lookup_data_block(2, 2, 0), nullptr);
  cache.store_data_block(1, 2, 100, data_block(400));
  cache.lookup_data_block(1, 2, 0);  // most recent now
  // Three blocks of 400 make 1200, over the budget of 1000, so one has to go; the lookup just
  // before makes that offset 100 instead of 0.
  cache.store_data_block(1, 2, 200, data_block(400));
  EXPECT_NE(cache.lookup_data_block(1, 2, 0), nullptr);
  EXPECT_EQ(cache.lookup_data_block(1, 2, 100), nullptr);  // least recently used went
  EXPECT_LE(cache.weight(), 1000u);
  EXPECT_EQ(b.use_count(), 2);  // the holder's block survives eviction too

  auto index = std::make_shared<segment::block::IndexBlock>();
  cache.store_index_block(1, 2, 500, index);
  EXPECT_EQ(cache.lookup_index_block(1, 2, 500), index);
  // EXPECT_EXIT runs the lookup in a child process, because the fatal call ends the process with
  // code 101.
  EXPECT_EXIT(cache.lookup_data_block(1, 2, 500), ::testing::ExitedWithCode(101),
              "Accessed Right on Left value");
}

TEST(BlockCache, CapacityZeroStoresNothing) {
  block_cache::BlockCache cache(0);
  cache.store_data_block(1, 1, 0, data_block(1));
  EXPECT_EQ(cache.lookup_data_block(1, 1, 0), nullptr);
  EXPECT_EQ(cache.len(), 0u);
}

class DescriptorTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each file holds its own name, so reading one byte tells which file a handle belongs to.
    for (const char* name : {"a", "b", "c"}) std::ofstream(dir.path() / name) << name;
  }
  std::filesystem::path path(const char* name) { return dir.path() / name; }
  testkit::TempDir dir;
};

TEST_F(DescriptorTableTest, OpensConcurrencyHandlesAndLendsTheLast) {
  // A limit of 4 open handles, with 2 opened for a file at its first access.
  FileDescriptorTable table(4, 2);
  EXPECT_FALSE(*table.access({0, 1}));
  table.insert(path("a"), {0, 1}, fsio::os());
  EXPECT_EQ(table.open_handle_count(), 0u);
  auto g1 = table.access({0, 1});
  ASSERT_TRUE(g1 && *g1);
  EXPECT_EQ(table.open_handle_count(), 2u);
  char c = 0;
  ASSERT_TRUE((*g1)->file().read_exact_at(0, &c, 1));
  EXPECT_EQ(c, 'a');
  auto g2 = table.access({0, 1});
  ASSERT_TRUE(g2 && *g2);
  EXPECT_EQ(table.open_handle_count(), 2u);

  // A third reader waits until a guard is released, then gets that handle.
  std::atomic<bool> got{false};
  std::thread third([&] {
    auto g3 = table.access({0, 1});
    got = g3 && *g3;
  });
  // Gives the third reader time to reach its wait. Both handles are lent out, so it can finish
  // only once g1 is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  g1->reset();
  third.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(table.open_handle_count(), 2u);
}

TEST_F(DescriptorTableTest, EvictsTheFileOpenedLongestAgo) {
  FileDescriptorTable table(4, 2);
  table.insert(path("a"), {0, 1}, fsio::os());
  table.insert(path("b"), {0, 2}, fsio::os());
  table.insert(path("c"), {0, 3}, fsio::os());
  { auto g = table.access({0, 1}); }
  { auto g = table.access({0, 2}); }
  EXPECT_EQ(table.open_handle_count(), 4u);
  auto held = table.access({0, 1});  // already open: does not move in the queue
  { auto g = table.access({0, 3}); }
  // Two handles of b and two of c: the one of a that is still lent out is not counted.
  EXPECT_EQ(table.open_handle_count(), 4u);  // a was closed
  // a's lent handle stays usable after eviction.
  char c = 0;
  ASSERT_TRUE((*held)->file().read_exact_at(0, &c, 1));
  EXPECT_EQ(c, 'a');
  { auto g = table.access({0, 1}); }  // reopens a, evicts b
  EXPECT_EQ(table.open_handle_count(), 4u);

  // The drop to 2 shows that c was still open, so reopening a closed b, the older of the two.
  table.remove({0, 3});
  EXPECT_EQ(table.open_handle_count(), 2u);
  EXPECT_FALSE(*table.access({0, 3}));
  table.remove({9, 9});
  EXPECT_EQ(table.open_handle_count(), 2u);
}

TEST_F(DescriptorTableTest, OpenFailureIsAnErrorAndCountsWhatItOpened) {
  FileDescriptorTable table(4, 2);
  // Inserting a missing file does not open it, so the failure first shows at access.
  table.insert(dir.path() / "missing", {0, 1}, fsio::os());
  auto r = table.access({0, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(table.open_handle_count(), 0u);
}

}  // namespace
}  // namespace sedgeline
