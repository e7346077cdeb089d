#include "sedgeline/compaction/stream.h"

#include <gtest/gtest.h>

#include "sedgeline/test_stages.h"

namespace sedgeline::compaction::stream {
namespace {

using testing::drain_items;
using testing::entry;
using testing::VecSource;
using Strings = std::vector<std::string>;
constexpr auto V = ValueType::Value;
constexpr auto T = ValueType::Tombstone;
constexpr auto W = ValueType::WeakTombstone;

struct Version {
  SeqNo seqno;
  ValueType type;
};

// "seqno" of every surviving version of one key.
Strings survivors(std::vector<Version> versions, SeqNo threshold) {
  std::vector<Item> items;
  for (auto [seqno, type] : versions) items.emplace_back(entry("k", seqno, type));
  items.emplace_back(entry("z", 1));  // a following key is never affected
  CompactionStream stream(VecSource(std::move(items)), threshold);
  Strings out;
  for (const auto& s : drain_items(stream)) {
    if (s == "z:1") continue;
    out.push_back(s.substr(2));
  }
  return out;
}

TEST(CompactionStream, KeepsWhatASnapshotAboveTheThresholdCanRead) {
  struct Case {
    std::vector<Version> versions;  // newest first
    SeqNo threshold;
    Strings expected;
  };
  const std::vector<Case> cases{
      // Every version at or above T, and the newest below T.
      {{{9, V}, {5, V}, {3, V}}, 6, {"9", "5"}},
      {{{9, V}, {5, V}, {3, V}}, 5, {"9", "5", "3"}},
      {{{9, V}, {5, V}, {3, V}}, 10, {"9"}},
      {{{9, V}, {5, V}, {3, V}}, 0, {"9", "5", "3"}},
      {{{9, V}, {8, V}, {5, V}, {3, V}, {2, V}}, 4, {"9", "8", "5", "3"}},
      // Tombstones are versions like any other.
      {{{9, T}, {5, V}}, 6, {"9", "5"}},
      {{{9, T}, {5, V}}, 10, {"9"}},
      {{{9, V}, {7, T}, {5, V}}, 8, {"9", "7"}},
      // A weak tombstone cancels the value under it only when both lie below T.
      {{{9, W}, {5, V}}, 6, {"9", "5"}},
      {{{9, W}, {5, V}}, 10, {}},
      {{{9, W}, {7, V}, {5, V}}, 6, {"9", "7", "5"}},
      {{{9, W}, {7, V}, {5, V}}, 10, {}},
      {{{9, V}, {7, W}, {5, V}}, 6, {"9", "7", "5"}},
      {{{9, V}, {7, W}, {5, V}}, 8, {"9"}},
      {{{9, W}, {5, T}, {3, V}}, 10, {"9"}},
      {{{9, W}, {5, W}}, 10, {"9"}},
      {{{9, W}}, 10, {"9"}},
  };
  for (const auto& c : cases) {
    std::string text;
    for (auto [seqno, type] : c.versions) text += std::to_string(seqno) + debug_letter(type) + " ";
    EXPECT_EQ(survivors(c.versions, c.threshold), c.expected) << text << "T=" << c.threshold;
  }
}

TEST(CompactionStream, AboveEveryVersionOneVersionPerKeyRemains) {
  CompactionStream stream(
      VecSource{entry("a", 3), entry("a", 2), entry("b", 5), entry("c", 9), entry("c", 8, W),
                entry("c", 4), entry("d", 7, W), entry("d", 6)},
      100);
  EXPECT_EQ(drain_items(stream), (Strings{"a:3", "b:5", "c:9"}));
}

TEST(CompactionStream, ErrorsPassThroughWhereTheyAreMet) {
  // Met while looking past the newest version below T: that version is dropped.
  CompactionStream peeked(
      VecSource(std::vector<Item>{entry("a", 3), testing::io_error("x"), entry("b", 1)}), 10);
  EXPECT_EQ(drain_items(peeked), (Strings{"E", "b:1"}));
  // Met while draining older versions.
  CompactionStream drained(VecSource(std::vector<Item>{entry("a", 3), entry("a", 2),
                                                       testing::io_error("x"), entry("b", 1)}),
                           10);
  EXPECT_EQ(drain_items(drained), (Strings{"E", "b:1"}));
  // As the head.
  CompactionStream head(VecSource(std::vector<Item>{testing::io_error("x"), entry("a", 1)}), 0);
  EXPECT_EQ(drain_items(head), (Strings{"E", "a:1"}));
  CompactionStream empty(VecSource(std::vector<Item>{}), 5);
  EXPECT_FALSE(empty.next());
}

}  // namespace
}  // namespace sedgeline::compaction::stream
