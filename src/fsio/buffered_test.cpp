#include "fsio/buffered.h"

#include <gtest/gtest.h>

#include "fsio/testing.h"
#include "testkit/files.h"

namespace fsio {
namespace {

using Op = testing::FaultyFileSystem::Op;

// Counted, a writer syncs its file once a step has been handed over, before it hands over more
// (a write longer than a step goes in steps), and the count rises only by what a sync covered.
// Uncounted, it syncs only when asked.
TEST(BufferedWriter, CountedWriterSyncsInStepsAndCountsOnlyWhatIsSynced) {
  constexpr std::uint64_t STEP = BufferedWriter::SYNC_STEP;
  constexpr std::size_t CAPACITY = 4096;
  testkit::TempDir dir;
  auto files = std::make_shared<testing::FaultyFileSystem>();
  files->real_syncs = false;
  std::atomic<std::uint64_t> synced{0};
  BufferedWriter counted(std::move(*files->create(dir.path() / "counted", true)), CAPACITY);
  counted.count_synced(&synced);
  const std::string block(2 * CAPACITY, 'x');  // past the buffer: straight to the file

  for (std::uint64_t n = 0; n < STEP; n += block.size()) ASSERT_TRUE(counted.write(block));
  EXPECT_EQ(files->count(Op::Sync), 0u);  // a whole step handed over, nothing more yet
  EXPECT_EQ(synced.load(), 0u);
  ASSERT_TRUE(counted.write(block));
  EXPECT_EQ(files->count(Op::Sync), 1u);
  EXPECT_EQ(synced.load(), STEP);

  ASSERT_TRUE(counted.write(std::string(2 * STEP + 100, 'y')));
  EXPECT_EQ(files->count(Op::Sync), 3u);
  EXPECT_EQ(synced.load(), 3 * STEP);

  // A sync that fails counts nothing; the one that works counts all it covers.
  std::atomic<bool> failing = true;
  files->fail = [&](Op op, const auto&) { return failing.load() && op == Op::Sync; };
  EXPECT_FALSE(counted.sync());
  EXPECT_EQ(synced.load(), 3 * STEP);
  failing = false;
  ASSERT_TRUE(counted.sync());
  const std::uint64_t total = 3 * STEP + block.size() + 100;
  EXPECT_EQ(synced.load(), total);
  ASSERT_TRUE(counted.close());
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "counted"), total);

  const std::uint64_t syncs = files->count(Op::Sync);
  BufferedWriter plain(std::move(*files->create(dir.path() / "plain", true)), CAPACITY);
  ASSERT_TRUE(plain.write(std::string(3 * STEP, 'z')));
  EXPECT_EQ(files->count(Op::Sync), syncs);
  ASSERT_TRUE(plain.sync());
  EXPECT_EQ(files->count(Op::Sync), syncs + 1);
  EXPECT_EQ(synced.load(), total);
}

}  // namespace
}  // namespace fsio
