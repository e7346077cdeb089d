#pragma once

#include <cstdio>
#include <string>

#include "sedgeline/testing.h"

// Fixtures shared by the tree's micro benchmarks.
namespace sedgeline::bench {

// "user" and the number in 12 digits: keys that sort as their numbers do.
inline std::string key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "user%012llu", static_cast<unsigned long long>(i));
  return buf;
}

// Keys 0 to n − 1 with `value` at seqno 1, as a disjoint run of 8 segments in level 1.
inline void write_level1_run(const tree::Tree& t, int n, const std::string& value) {
  std::vector<segment::Segment> run;
  std::vector<InternalValue> items;
  for (int i = 0; i < n; ++i) {
    items.push_back(InternalValue::from_components(key(static_cast<std::uint64_t>(i)), value, 1,
                                                   ValueType::Value));
    if (items.size() == static_cast<std::size_t>(n / 8) || i + 1 == n) {
      run.push_back(testing::tree_segment(t, items, 4096));
      items.clear();
    }
  }
  testing::add_to_level(t, run, 1);
}

}  // namespace sedgeline::bench
