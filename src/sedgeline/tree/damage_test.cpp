// Range and prefix walks of a tree over a segment with an unreadable data block: through the
// merge with newer segments and the memtable, every walk ends, reports the block once and loses
// only the entries that nothing but that block holds.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sedgeline/testing.h"
#include "sedgeline/tree/tree.h"
#include "testkit/files.h"

namespace sedgeline::tree {
namespace {

using testing::s;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_file;
using UBound = Bound<brindle::Slice>;

std::string key_of(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "k%03d", i);
  return key;
}

// "key=value" per entry, "E" per error, in key order whatever the directions taken.
std::vector<std::string> walk(range::TreeIter it, std::string_view pattern) {
  std::vector<std::string> front, back;
  for (std::size_t i = 0; i < 100000; ++i) {
    bool forward = pattern[i % pattern.size()] == 'f';
    auto item = forward ? it.next() : it.next_back();
    if (!item) break;
    (forward ? front : back)
        .push_back(*item ? std::string((*item)->key.user_key.view()) + "=" +
                               std::string((*item)->value.view())
                         : "E");
  }
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

TEST(TreeDamage, WalksStepOverAnUnreadableBlockOfASegment) {
  TempDir dir;
  auto t = *config::Config::create(dir.path() / "tree")
                .data_block_size(1024)
                .block_cache(block_cache::BlockCache::with_capacity_bytes(0))
                .open();
  // The oldest segment holds every key; a newer one every 7th, the memtable every 11th.
  for (int i = 0; i < 200; ++i) t.insert(s(key_of(i)), s(std::string(100, 'a')), 1);
  testing::flush_active(t);
  for (int i = 0; i < 200; i += 7) t.insert(s(key_of(i)), s("seg"), 2);
  testing::flush_active(t);
  for (int i = 0; i < 200; i += 11) t.insert(s(key_of(i)), s("mem"), 3);

  std::map<std::string, std::string> model;
  for (const auto& e :
       walk(t.create_internal_range(UBound::unbounded(), UBound::unbounded(), 9), "f")) {
    auto eq = e.find('=');
    model.emplace(e.substr(0, eq), e.substr(eq + 1));
  }
  ASSERT_EQ(model.size(), 200u);

  // A block in the middle of the oldest segment.
  segment::Segment oldest = t.inner()->with_levels_read(
      [](const auto& levels) { return levels.get_all_segments().at(0); });
  const auto& index = *oldest.inner()->block_index;
  segment::BlockOffset offset = 0;
  for (int i = 0; i < 6; ++i) offset = *index.data_block_after(offset);
  auto block = segment::load_by_block_handle(oldest.inner()->source(), offset,
                                             *index.data_block_after(offset), false);
  ASSERT_TRUE(block);
  std::set<std::string> lost;  // keys whose only visible version the block holds
  for (std::size_t i = 0; i < (*block)->size(); ++i) {
    std::string key((*block)->item(i).key.user_key.view());
    if (model.at(key).size() == 100) lost.insert(key);
  }
  ASSERT_FALSE(lost.empty());
  const std::filesystem::path file = dir.path() / "tree/segments/0";
  std::string bytes = read_all(file);
  bytes[offset + 40] ^= 0x20;
  write_file(file, bytes);

  auto check = [&](const std::vector<std::string>& got, std::string_view lo, std::string_view hi,
                   const std::string& how) {
    std::vector<std::string> want;
    bool touched = false;
    for (const auto& [k, v] : model) {
      if (k < lo || k > hi) continue;
      if (lost.contains(k)) {
        touched = true;
      } else {
        want.push_back(k + "=" + v);
      }
    }
    auto entries = got;
    auto errors = std::erase(entries, "E");
    EXPECT_EQ(entries, want) << how;
    EXPECT_LE(errors, 1u) << how;
    if (touched) {
      EXPECT_EQ(errors, 1u) << how;
    }
  };
  const std::string first = *lost.begin(), last = *lost.rbegin();
  for (std::string pattern : {"f", "b", "fb", "bf", "ffffb", "fbbbb"}) {
    for (auto [lo, hi] : std::vector<std::pair<std::string, std::string>>{
             {"k000", "k999"}, {first, last}, {first, "k199"}, {"k000", last}, {"k190", "k199"}}) {
      check(walk(t.create_internal_range(UBound::included(s(lo)), UBound::included(s(hi)), 9),
                 pattern),
            lo, hi, pattern + " " + lo + ".." + hi);
    }
    // Prefix walks: the one that holds the block, and every one.
    for (std::string prefix : {first.substr(0, 3), std::string("k"), std::string("k19")}) {
      check(walk(t.create_prefix(prefix, 9), pattern), prefix, prefix + "\xff",
            pattern + " prefix " + prefix);
    }
  }
}

}  // namespace
}  // namespace sedgeline::tree
