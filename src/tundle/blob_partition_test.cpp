// A partition over a blob tree: values at or over its separation threshold move to the value log
// when a memtable is flushed; every read, the journal replay and compaction see user values.
#include <gtest/gtest.h>

#include <map>

#include "testkit/bytes.h"
#include "testkit/files.h"
#include "tundle/flush_testing.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"

namespace tundle {
namespace {

namespace fs = std::filesystem;
using testing::flush_and_compact;
using testing::unwrap;
using testkit::TempDir;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;
using Rows = std::map<std::string, std::string>;

constexpr std::uint32_t THRESHOLD = 4096;

partition::options::CreateOptions blob_options() {
  auto o = testing::blob_options(THRESHOLD, sedgeline::CompressionType::Lz4);
  o.compaction_strategy = partition::options::Leveled{2, 8, 64 * 1024 * 1024};
  return o;
}

void commit(TransactionalKeyspace& ks, const TransactionalPartitionHandle& p, const Rows& puts,
            std::initializer_list<std::string_view> removes = {}) {
  auto tx = ks.write_tx();
  for (const auto& [k, v] : puts) tx.insert(p, k, v);
  for (auto k : removes) tx.remove(p, k);
  unwrap(std::move(tx).commit([](auto) {}));
}

// The partition as every kind of read sees it: point reads, a whole scan from both ends, a
// prefix and a range.
void expect_rows(const TransactionalKeyspace& ks, const TransactionalPartitionHandle& p,
                 const Rows& want) {
  auto tx = ks.read_tx();
  for (const auto& [k, v] : want) EXPECT_EQ(testing::get_string(tx, p, k), v) << k;
  Rows forward;
  auto it = tx.iter(p);
  while (auto item = it.next()) {
    auto [k, v] = unwrap(std::move(*item));
    forward.emplace(std::string(k.view()), std::string(v.view()));
  }
  EXPECT_EQ(forward, want);
  auto back = tx.iter(p).next_back();
  ASSERT_EQ(back.has_value(), !want.empty());
  if (back) {
    EXPECT_EQ(std::string(unwrap(std::move(*back)).second.view()), want.rbegin()->second);
  }
  auto prefix = tx.prefix(p, "k3");
  if (want.contains("k3")) {
    auto item = prefix.next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(std::string(unwrap(std::move(*item)).second.view()), want.at("k3"));
  }
  EXPECT_FALSE(prefix.next().has_value());
  auto range = tx.range(p, "k1", "k3");
  std::size_t n = 0;
  while (auto item = range.next()) {
    auto [k, v] = unwrap(std::move(*item));
    EXPECT_EQ(std::string(v.view()), want.at(std::string(k.view())));
    ++n;
  }
  EXPECT_EQ(n, static_cast<std::size_t>(want.contains("k1") + want.contains("k2")));
}

// Whether the index holds a value handle for the key rather than the value itself.
bool separated(const TransactionalPartitionHandle& p, std::string_view key) {
  const auto& blob = std::get<sedgeline::blob_tree::BlobTree>(p.inner().any_tree().kind);
  auto v = blob.index().get_internal_with_seqno(key, sedgeline::MAX_SEQNO);
  return v && *v && (*v)->indirect_value() != nullptr;
}

TEST(BlobPartition, ValuesOverTheThresholdSurviveFlushCompactionAndReopen) {
  TempDir dir;
  Rows rows = {{"k0", "small"},
               {"k1", testkit::noise(THRESHOLD - 1, 1)},
               {"k2", testkit::noise(THRESHOLD, 2)},
               {"k3", testkit::noise(20000, 3)}};
  {
    auto ks = unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())));
    auto p = unwrap(ks.open_partition("blobs", blob_options()));
    ASSERT_TRUE(p.inner().any_tree().is_blob());
    EXPECT_TRUE(fs::is_directory(dir.path() / "partitions" / "blobs" / "blobs"));

    commit(ks, p, rows);
    expect_rows(ks, p, rows);  // from the memtable
    flush_and_compact(ks, p);
    expect_rows(ks, p, rows);  // from one segment and the value log
    for (const char* k : {"k0", "k1"}) EXPECT_FALSE(separated(p, k)) << k;
    for (const char* k : {"k2", "k3"}) EXPECT_TRUE(separated(p, k)) << k;

    rows["k4"] = testkit::noise(9000, 4);
    rows["k2"] = testkit::noise(6000, 9);
    commit(ks, p, {{"k4", rows["k4"]}, {"k2", rows["k2"]}});
    flush_and_compact(ks, p);  // two overlapping segments: merged into one
    EXPECT_EQ(p.inner().tree().first_level_segment_count(), 1u);
    expect_rows(ks, p, rows);

    // Left in the journal: an overwrite of a separated value, a removal and a new large value.
    rows["k3"] = testkit::noise(12000, 5);
    rows["k5"] = testkit::noise(5000, 6);
    rows.erase("k2");
    commit(ks, p, {{"k3", rows["k3"]}, {"k5", rows["k5"]}}, {"k2"});
    expect_rows(ks, p, rows);
  }
  auto ks = unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())));
  auto p = unwrap(ks.open_partition("blobs"));
  EXPECT_EQ(p.inner().inner().options, blob_options());
  ASSERT_TRUE(p.inner().any_tree().is_blob());
  expect_rows(ks, p, rows);
  flush_and_compact(ks, p);
  expect_rows(ks, p, rows);
  EXPECT_TRUE(separated(p, "k5"));
}

// A write transaction sees its own writes, large or small, over what the blob tree holds.
TEST(BlobPartition, WriteTransactionSeesItsOwnWrites) {
  TempDir dir;
  auto ks = unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())));
  auto p = unwrap(ks.open_partition("blobs", blob_options()));
  const std::string big = testkit::noise(10000, 7), bigger = testkit::noise(15000, 8);
  commit(ks, p, {{"a", big}, {"b", "b"}, {"c", big}});
  flush_and_compact(ks, p);

  auto tx = ks.write_tx();
  tx.insert(p, "a", "now small");
  tx.insert(p, "d", bigger);
  tx.remove(p, "c");
  EXPECT_EQ(std::string(unwrap(tx.get(p, "a"))->view()), "now small");
  EXPECT_EQ(std::string(unwrap(tx.get(p, "b"))->view()), "b");
  EXPECT_EQ(std::string(unwrap(tx.get(p, "d"))->view()), bigger);
  EXPECT_FALSE(unwrap(tx.get(p, "c")).has_value());
  Rows seen;
  auto it = tx.iter(p);
  while (auto item = it.next()) {
    auto [k, v] = unwrap(std::move(*item));
    seen.emplace(std::string(k.view()), std::string(v.view()));
  }
  const Rows want = {{"a", "now small"}, {"b", "b"}, {"d", bigger}};
  EXPECT_EQ(seen, want);
  unwrap(std::move(tx).commit([](auto) {}));
  expect_rows(ks, p, want);
}

}  // namespace
}  // namespace tundle
