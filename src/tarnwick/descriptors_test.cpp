/*
 * Checks the arithmetic that shares out the descriptor table, then the raising of the real soft
 * limit, which changes this process and is undone afterwards.
 */
#include "tarnwick/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tarnwick/state/devices.h"

namespace tarnwick {
namespace {

TEST(Descriptors, TheApiBoundsFitTheTableBesideTheRest) {
  constexpr std::uint64_t DB = state::Devices::MAX_DATABASE_DESCRIPTORS;
  struct Case {
    std::uint64_t limit;
    std::size_t sdk, http;
  };
  // For 4096 a quarter is 1024, split as 1024 * 256 / 1280 = 204 and 1024 * 1024 / 1280 = 819. For
  // 4 both quotients are 0 and are lifted to 1.
  const Case cases[] = {
      {1'048'576, 256, 1024},        // the usual hard limit: the defaults
      {DB + 256 + 1280, 256, 1024},  // just room for them
      {4096, 204, 819},              // less: a quarter of the table, in proportion
      {1024, 51, 204},
      {4, 1, 1},  // never none
  };
  for (const Case& c : cases) {
    const ApiConnections got = api_connections_within(c.limit);
    EXPECT_EQ(got.sdk, c.sdk) << c.limit;
    EXPECT_EQ(got.http, c.http) << c.limit;
  }
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too small to lower";
  rlimit lowered = saved;
  // Below the smallest hard limit accepted above, so there is a gap to close even where both
  // limits start equal.
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t now = raise_descriptor_limit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(after.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now, saved.rlim_max == RLIM_INFINITY ? UINT64_MAX : saved.rlim_max);
}

}  // namespace
}  // namespace tarnwick
