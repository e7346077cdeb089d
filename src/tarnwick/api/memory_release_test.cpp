#include "tarnwick/api/memory_release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::api {
namespace {

// A run of starts (+n) and ends (-n) of streams, one at a time, and the ends that call for a
// release (counted from 1), with a minimum drop of 4. Each release is made as soon as it is called
// for, unless the case holds it back.
struct Case {
  std::string name;
  std::vector<int> steps;
  std::vector<int> releasing_ends;
  bool release_made = true;
};

TEST(ReleasePolicy, ReleasesWhenHalfOfTheMostAliveHaveEndedAndAtLeastTheMinimum) {
  const std::vector<Case> cases{
      {"a crowd ends: at half of it, then at the rest", {+8, -8}, {4, 8}},
      {"a small crowd: once the minimum has ended", {+6, -6}, {4}},
      {"fewer than the minimum: never", {+3, -3}, {}},
      {"churn at the same count: never", {+8, -1, +1, -1, +1, -1, +1, -1, +1, -1, +1}, {}},
      {"each release counts from those left", {+16, -16}, {8, 12, 16}},
      {"a new crowd counts from its own most", {+8, -4, +12, -12}, {4, 12, 16}},
      {"none while one is due", {+16, -16}, {8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleasePolicy policy(4);
    std::vector<int> releasing;
    int ends = 0;
    for (int step : c.steps) {
      for (int i = 0; i < step; ++i) policy.started();
      for (int i = 0; i < -step; ++i) {
        ++ends;
        if (!policy.ended()) continue;
        releasing.push_back(ends);
        if (c.release_made) policy.released();
      }
    }
    EXPECT_EQ(releasing, c.releasing_ends);
  }
}

}  // namespace
}  // namespace tarnwick::api
