#include "sedgeline/segment/block_index/two_level_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sedgeline/testing.h"
#include "testkit/bytes.h"

namespace sedgeline::segment::block_index {
namespace {

using testing::s;

std::vector<KeyedBlockHandle> handles_of(std::vector<std::string> keys) {
  std::ranges::sort(keys);
  std::vector<KeyedBlockHandle> handles;
  for (std::size_t i = 0; i < keys.size(); ++i) handles.push_back({i * 100, s(keys[i])});
  return handles;
}

// The search over packed words must land where a plain search over the keys lands, for every
// probe: keys shorter than the common prefix, equal to it, differing only past the eighth byte
// after it, ending in zero bytes (which the words cannot tell from missing ones), and keys
// repeated across handles.
TEST(EndKeySearch, LandsWhereAPlainSearchLands) {
  const std::string p = "0000000001";
  const std::string z(1, '\0');
  std::vector<std::vector<std::string>> runs = {
      {"k"},
      {"", "a", "b"},
      {p + "23", p + "23" + z, p + "23" + z + z, p + "24", p + "99"},
      {p + "12345678a", p + "12345678b", p + "12345678b", p + "12345679", p + "2"},
      {p, p + "0", p + "00000000", p + "000000000", p + "1"},
  };
  std::vector<std::string> probes = {"", "0", "00000000", p.substr(0, 5), p, p + z, "1", "z"};
  for (const auto& run : runs) {
    for (const std::string& k : run) {
      for (std::string probe : {k, k + z, k + "0", k.substr(0, k.size() / 2)}) {
        probes.push_back(probe);
        if (!probe.empty()) {
          probe.back() = static_cast<char>(probe.back() + 1);
          probes.push_back(probe);
          probe.back() = static_cast<char>(probe.back() - 2);
          probes.push_back(probe);
        }
      }
    }
  }
  for (const auto& run : runs) {
    auto handles = handles_of(run);
    EndKeySearch search(handles);
    for (const std::string& probe : probes) {
      auto plain = std::ranges::partition_point(
          handles, [&](const KeyedBlockHandle& h) { return h.end_key.view() < probe; });
      EXPECT_EQ(search.partition_below(handles, probe),
                static_cast<std::size_t>(plain - handles.begin()))
          << testkit::hex(probe) << " in a run starting " << testkit::hex(run.front());
    }
  }
  EXPECT_EQ(EndKeySearch().partition_below({}, "a"), 0u);
}

}  // namespace
}  // namespace sedgeline::segment::block_index
