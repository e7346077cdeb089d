/*
 * Checks the link-local filter, the query on the machine that runs the test, and the watch against
 * scripted polls. The watch tests hand a ScriptedSource's function to the helper watch, which runs
 * the coroutine on an io_context of its own and returns the changed set or the exception.
 * Afterwards the poll count tells how often the source was asked.
 */
#include "tarnwick/local_ips.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "trace/subscriber.h"
#include "trace/testing.h"

namespace tarnwick {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

using Poll = std::expected<std::vector<IpAddress>, std::error_code>;

std::vector<IpAddress> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> list;
  for (const char* text : texts) list.push_back(make_address(text));
  return list;
}
IpSet set_of(std::initializer_list<const char*> texts) {
  auto list = ips(texts);
  return IpSet(list.begin(), list.end());
}

// Answers with the scripted results in turn, then repeats the last one; counts the polls.
struct ScriptedSource {
  std::vector<Poll> script;
  // Shared with every function that source() hands out: the watch owns its own copy of that
  // function, yet the test sees its count.
  std::shared_ptr<int> polls = std::make_shared<int>(0);

  IpSource source() const {
    return [script = script, polls = polls] {
      const auto index = static_cast<std::size_t>((*polls)++);
      // The script must hold at least one result, or size() - 1 wraps around. With three results,
      // polls 0, 1 and 2 take theirs in turn and poll 5 gets index 2 again.
      return script[std::min(index, script.size() - 1)];
    };
  }
};

// Both members stay empty when the watch has not ended within the time that watch allows.
struct Outcome {
  std::optional<IpSet> changed;
  std::exception_ptr error;
};

// Runs one watch to its end. With `cancel`, the watch is cancelled once `polls` shows that it
// has made its first poll, as the stop signal would do.
Outcome watch(IpSet known, std::chrono::steady_clock::duration period, IpSource source,
              boost::asio::cancellation_signal* cancel = nullptr, const int* polls = nullptr) {
  boost::asio::io_context io;
  Outcome outcome;
  auto done = [&](std::exception_ptr error, IpSet changed) {
    outcome.error = error;
    // After an exception the set passed in is only a default value, so `changed` stays empty.
    if (!error) outcome.changed = std::move(changed);
  };
  auto watcher = wait_ip_change(std::move(known), period, std::move(source));
  if (cancel != nullptr) {
    boost::asio::co_spawn(io, std::move(watcher),
                          boost::asio::bind_cancellation_slot(cancel->slot(), done));
  } else {
    boost::asio::co_spawn(io, std::move(watcher), done);
  }
  if (cancel != nullptr) {
    // Runs one handler at a time. The handler that makes the first poll goes on to the next timer
    // wait before it returns, so the cancellation finds the watch waiting. A result of 0 (nothing
    // ran in 10 s, or no work is left) ends the loop even if no poll comes.
    while (*polls == 0 && io.run_one_for(10s) != 0) {
    }
    cancel->emit(boost::asio::cancellation_type::terminal);
  }
  // Returns as soon as the watch has ended; the limit keeps a watch that never completes from
  // hanging the test.
  io.run_for(10s);
  return outcome;
}

TEST(LocalIps, DropsOnlyIpv6LinkLocal) {
  // febf::1 is in the last block of the dropped range and fec0::1 is just past it. The IPv4
  // link-local address and the repeated loopback address stay.
  EXPECT_EQ(without_link_local(ips({"127.0.0.1", "fe80::1", "2001:db8::1", "::1", "febf::1",
                                    "fec0::1", "169.254.1.1", "127.0.0.1"})),
            ips({"127.0.0.1", "2001:db8::1", "::1", "fec0::1", "169.254.1.1", "127.0.0.1"}));
  EXPECT_EQ(without_link_local({}), ips({}));
}

TEST(LocalIps, QueriesThisMachine) {
  auto addresses = query_local_ips();
  ASSERT_TRUE(addresses.has_value()) << addresses.error().message();
  for (const IpAddress& address : *addresses) {
    EXPECT_FALSE(address.is_v6() && address.to_v6().is_link_local()) << address;
  }
  // Compares two separate queries, so the interfaces must not change in between.
  EXPECT_EQ(get_local_ips(), *addresses);
}

TEST(WaitIpChange, CompletesAtTheFirstPollThatDiffers) {
  // The second answer has another order and a duplicate but is the same set, so only the third one
  // completes the watch.
  ScriptedSource same_then_added{{ips({"127.0.0.1", "::1"}), ips({"::1", "127.0.0.1", "::1"}),
                                  ips({"127.0.0.1", "::1", "10.0.0.2"})}};
  auto outcome = watch(set_of({"127.0.0.1", "::1"}), 1ms, same_then_added.source());
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.changed, set_of({"127.0.0.1", "::1", "10.0.0.2"}));
  EXPECT_EQ(*same_then_added.polls, 3);

  ScriptedSource removed{{ips({"127.0.0.1", "::1"}), ips({"127.0.0.1"})}};
  outcome = watch(set_of({"127.0.0.1", "::1"}), 1ms, removed.source());
  EXPECT_EQ(outcome.changed, set_of({"127.0.0.1"}));
  EXPECT_EQ(*removed.polls, 2);

  // One address takes another's place: the sets differ although their sizes are equal.
  ScriptedSource replaced{{ips({"127.0.0.1", "10.0.0.3"})}};
  outcome = watch(set_of({"127.0.0.1", "10.0.0.2"}), 1ms, replaced.source());
  EXPECT_EQ(outcome.changed, set_of({"127.0.0.1", "10.0.0.3"}));
}

TEST(WaitIpChange, FirstPollIsImmediate) {
  ScriptedSource source{{ips({"127.0.0.1"})}};
  const auto start = std::chrono::steady_clock::now();
  // With a period of an hour, a watch that waited before its first poll would still be waiting
  // when the helper gives up, and `changed` would be empty.
  auto outcome = watch(IpSet{}, 1h, source.source());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
  EXPECT_EQ(outcome.changed, set_of({"127.0.0.1"}));
  EXPECT_EQ(*source.polls, 1);
}

TEST(WaitIpChange, FailedQueryIsNoChangeAndWarns) {
  auto recording = std::make_shared<trace::testing::Recording>();
  trace::testing::ScopedSubscriber subscriber(
      trace::Subscriber().with(std::make_unique<trace::testing::RecordingLayer>(recording)));
  const auto failed = std::unexpected(std::make_error_code(std::errc::no_buffer_space));
  // Polls 1 and 3 fail, each with one warning, and poll 2 equals the known set; the watch goes on
  // through all three and completes at poll 4.
  ScriptedSource source{{failed, ips({"::1"}), failed, ips({"::1", "10.0.0.2"})}};
  auto outcome = watch(set_of({"::1"}), 1ms, source.source());
  EXPECT_EQ(outcome.changed, set_of({"::1", "10.0.0.2"}));
  EXPECT_EQ(*source.polls, 4);
  const std::string warning =
      "event WARN tarnwick parent=- message=Debug:Error getting network interfaces, keeping the "
      "known addresses error=Debug:No buffer space available";
  EXPECT_EQ(recording->take(), (std::vector<std::string>{warning, warning}));
}

TEST(WaitIpChange, CancellationEndsTheWatch) {
  ScriptedSource source{{ips({"::1"})}};
  boost::asio::cancellation_signal cancel;
  // The second poll is an hour away, so only the cancellation can end this watch in time.
  auto outcome = watch(set_of({"::1"}), 1h, source.source(), &cancel, source.polls.get());
  // Must stop the test here, since rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.changed);
  try {
    std::rethrow_exception(outcome.error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_EQ(*source.polls, 1);
}

}  // namespace
}  // namespace tarnwick
