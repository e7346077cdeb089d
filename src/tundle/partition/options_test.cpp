// A partition's "config" record across opens: an earlier build's unchecked record is taken over
// in the checked form, and a checked one that fails its checksum is refused before the keyspace
// acts on any of its settings.
#include <gtest/gtest.h>

#include <map>

#include "testkit/files.h"
#include "tundle/flush_testing.h"
#include "tundle/partition/partition.h"

namespace tundle::partition::options {
namespace {

namespace fs = std::filesystem;
using testing::unwrap;
using testkit::TempDir;
using tx::keyspace::TransactionalKeyspace;

std::map<std::string, std::string> rows_of(const TransactionalKeyspace& ks,
                                           const tx::partition::TransactionalPartitionHandle& p) {
  std::map<std::string, std::string> rows;
  auto it = ks.read_tx().iter(p);
  while (auto item = it.next()) {
    EXPECT_TRUE(*item) << item->error().to_string();
    if (*item) rows.emplace((*item)->first.view(), (*item)->second.view());
  }
  return rows;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The table limit of the log tables: 128 MiB, first in, first out. One changed bit in an unchecked
// record made it 0, and compaction then removed every segment of the table at start; so could a
// checked record whose version byte lost a bit, were it read as unchecked.
TEST(PartitionConfig, UncheckedRecordIsTakenOverAndACheckedOneIsNeverActedOnWhenDamaged) {
  TempDir dir;
  CreateOptions fifo;
  fifo.compaction_strategy = Fifo{128ull * 1024 * 1024, std::nullopt};
  const fs::path folder = dir.path() / "partitions/logs";
  std::map<std::string, std::string> stored;
  {
    auto ks = unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())));
    auto logs = unwrap(ks.open_partition("logs", fifo));
    for (int batch = 0; batch < 2; ++batch) {
      auto tx = ks.write_tx();
      for (int i = 0; i < 50; ++i) {
        const std::string key = "line" + std::to_string(batch * 100 + i);
        tx.insert(logs, key, std::string(200, 'a' + batch));
        stored[key] = std::string(200, 'a' + batch);
      }
      unwrap(std::move(tx).commit());
      testing::flush_and_compact(ks, logs);
    }
  }
  const std::string checked = testkit::read_all(folder / "config");
  // As an earlier build wrote it: "TND", 2 and the same fields, no checksum.
  const std::string unchecked(
      "TND\x02\x07\x00\x01\x00\x00\x00\x00\x00\x10\x00\x00\x00\x10\x00\x01\x00\x00\x0a\x02"
      "\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00",
      33);
  ASSERT_EQ(checked.substr(4, checked.size() - 12), unchecked.substr(4));
  testkit::write_file(folder / "config", unchecked);
  {
    auto ks = unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())));
    auto logs = unwrap(ks.open_partition("logs"));
    EXPECT_EQ(logs.inner().inner().options, fifo);
    EXPECT_EQ(rows_of(ks, logs), stored);
  }
  EXPECT_EQ(testkit::read_all(folder / "config"), checked) << "not written again, checked";

  const auto segments = files_in(folder / "segments");
  ASSERT_FALSE(segments.empty());
  std::string damaged = checked;
  damaged[27] ^= 0x08;  // the limit's 0x08 of 0x08000000: a limit of 0
  std::string downgraded = damaged;
  downgraded[3] = 2;  // read as unchecked, its checksum would pass for bytes after the fields
  for (const auto& [bytes, refusal] :
       {std::pair{damaged, "Storage(InvalidChecksum("},
        std::pair{downgraded, "Decode(InvalidHeader(\"PartitionCreateOptions\"))"}}) {
    testkit::write_file(folder / "config", bytes);
    auto refused = TransactionalKeyspace::open(testing::test_config(dir.path()));
    ASSERT_FALSE(refused) << "opened";
    EXPECT_NE(refused.error().to_string().find("reading partitions/logs/config of table logs: " +
                                               std::string(refusal)),
              std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(files_in(folder / "segments"), segments);
  }

  testkit::write_file(folder / "config", checked);
  auto ks = unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())));
  EXPECT_EQ(rows_of(ks, unwrap(ks.open_partition("logs"))), stored);
}

}  // namespace
}  // namespace tundle::partition::options
