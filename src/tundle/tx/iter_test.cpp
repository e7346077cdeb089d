// Iteration in transactions: what each iterator yields, and what it holds while it lives.
#include <gtest/gtest.h>

#include <thread>

#include "testkit/files.h"
#include "tundle/test_util.h"

namespace tundle::tx {
namespace {

using keyspace::TransactionalKeyspace;
using testing::unwrap;
using testkit::TempDir;

struct IterFixture {
  TempDir dir;
  TransactionalKeyspace ks = unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())));
  partition::TransactionalPartitionHandle p = unwrap(ks.open_partition("p"));
  void put(std::initializer_list<std::pair<const char*, const char*>> kvs) {
    auto tx = ks.write_tx();
    for (auto [k, v] : kvs) tx.insert(p, k, v);
    unwrap(std::move(tx).commit());
  }
};

// "k=v" per pair, forwards; or backwards when `back`.
std::string all(iter::Iter it, bool back = false) {
  std::string out;
  while (auto item = back ? it.next_back() : it.next()) {
    auto kv = unwrap(std::move(*item));
    out += std::string(kv.first.view()) + "=" + std::string(kv.second.view()) + " ";
  }
  return out;
}

TEST(Iteration, WriteTransactionSeesItsOwnWrites) {
  IterFixture f;
  f.put({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  auto tx = f.ks.write_tx();
  tx.insert(f.p, "b", "new");
  tx.insert(f.p, "d", "4");
  tx.remove(f.p, "a");
  EXPECT_EQ(all(tx.iter(f.p)), "b=new c=3 d=4 ");
  EXPECT_EQ(all(tx.iter(f.p), true), "d=4 c=3 b=new ");
  std::string keys;
  auto k = tx.keys(f.p);
  while (auto key = k.next()) keys += std::string(unwrap(std::move(*key)).view()) + " ";
  EXPECT_EQ(keys, "a b c ");  // the snapshot's keys only
  auto last = unwrap(tx.last_key_value(f.p));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first.view(), "d");
  tx.remove(f.p, "d");
  tx.remove(f.p, "c");
  tx.remove(f.p, "b");
  EXPECT_EQ(unwrap(tx.last_key_value(f.p)), std::nullopt);
}

TEST(Iteration, RangesAndPrefixes) {
  IterFixture f;
  f.put({{"a", "1"}, {"ab", "2"}, {"abc", "3"}, {"b", "4"}, {"c", "5"}, {"d", "6"}});
  auto tx = f.ks.read_tx();
  EXPECT_EQ(all(tx.range(f.p, "a", "c")), "a=1 ab=2 abc=3 b=4 ");
  EXPECT_EQ(all(tx.range(f.p, "b", "b")), "");
  EXPECT_EQ(all(tx.range(f.p, "ab", "b"), true), "abc=3 ab=2 ");
  EXPECT_EQ(all(tx.prefix(f.p, "ab")), "ab=2 abc=3 ");
  EXPECT_EQ(all(tx.prefix(f.p, "x")), "");
  EXPECT_EQ(all(tx.iter(f.p)), "a=1 ab=2 abc=3 b=4 c=5 d=6 ");
}

TEST(Iteration, IteratorOutlivesItsTransactionAndKeepsItsInstant) {
  IterFixture f;
  f.put({{"a", "1"}});
  auto tracker = f.ks.inner()->snapshot_tracker();
  std::optional<iter::Iter> it;
  sedgeline::SeqNo instant;
  {
    auto tx = f.ks.read_tx();
    instant = tx.instant();
    it.emplace(tx.iter(f.p));
  }
  EXPECT_EQ(tracker->open_count(instant), 1u);
  f.put({{"b", "2"}});
  EXPECT_EQ(all(std::move(*it)), "a=1 ");
  it.reset();
  EXPECT_EQ(tracker->open_count(instant), 0u);
}

// An iterator pins what it reads instead of locking it: the thread that holds one can commit to
// the same partition, and memtables can be sealed under it.
TEST(Iteration, HoldingAnIteratorDoesNotBlockCommits) {
  IterFixture f;
  f.put({{"a", "1"}, {"b", "2"}});
  auto tx = f.ks.read_tx();
  auto it = tx.iter(f.p);
  auto first = it.next();
  f.put({{"c", "3"}});
  ASSERT_TRUE(unwrap(f.p.inner().rotate_memtable()));
  f.put({{"a", "changed"}});
  std::string rest;
  while (auto item = it.next()) rest += std::string(unwrap(std::move(*item)).first.view());
  EXPECT_EQ(rest, "b");
  EXPECT_EQ(testing::get_string(f.ks.read_tx(), f.p, "a"), "changed");
}

// Readers iterate two partitions while a writer moves a counter in both with one batch per step
// and the background threads flush and compact: both sides always agree. The second partition
// is a blob tree that moves every value to its value log when it flushes.
TEST(Iteration, NoIteratorSeesHalfABatch) {
  TempDir dir;
  auto ks = unwrap(TransactionalKeyspace::open(
      config::Config(dir.path()).flush_workers(2).compaction_workers(2)));
  tundle::partition::options::CreateOptions small;
  small.max_memtable_size = 16 * 1024;
  auto blob = small;
  blob.tree_type = tundle::partition::options::TreeType::Blob;
  blob.kv_separation = tundle::partition::options::KvSeparationOptions{
      sedgeline::CompressionType::None, 64 * 1024, 1};
  auto a = unwrap(ks.open_partition("a", small));
  auto b = unwrap(ks.open_partition("b", blob));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto sum = [](iter::Iter it) {
    long total = 0;
    while (auto item = it.next()) {
      auto kv = unwrap(std::move(*item));
      if (kv.first.view().starts_with("k")) total += std::stol(std::string(kv.second.view()));
    }
    return total;
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto tx = ks.read_tx();
        if (sum(tx.iter(a)) != sum(tx.iter(b))) failures.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 1500; ++i) {
    auto tx = ks.write_tx();
    std::string key = "k" + std::to_string(i % 40);
    tx.insert(a, key, std::to_string(i));
    tx.insert(b, key, std::to_string(i));
    tx.insert(a, "pad" + std::to_string(i % 7), std::string(200, 'p'));
    tx.remove(b, "pad");
    unwrap(std::move(tx).commit());
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tundle::tx
