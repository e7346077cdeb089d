/*
 * Checks that Asio coroutines build and run by themselves; io.run must come before get, which
 * would otherwise block for ever.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

boost::asio::awaitable<int> answer() { co_return 42; }

TEST(AsioBuild, CoroutineRunsOnIoContext) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, answer(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 42);
}

}  // namespace
