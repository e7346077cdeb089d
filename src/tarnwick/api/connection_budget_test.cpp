#include "tarnwick/api/connection_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;
using Endpoint = ConnectionBudget::Endpoint;

Endpoint peer(std::uint16_t port) { return {boost::asio::ip::address_v4::loopback(), port}; }

// What the budget reported, as "refused 5 (0)" or "evicted 2 (0)": the peer's port and the count
// of reports left out before it.
std::vector<std::string> REPORTS;

const ConnectionBudget::Events EVENTS{
    .refused =
        [](const Endpoint& p, std::size_t unreported) {
          REPORTS.push_back("refused " + std::to_string(p.port()) + " (" +
                            std::to_string(unreported) + ")");
        },
    .evicted =
        [](const Endpoint& p, std::chrono::milliseconds, std::size_t unreported) {
          REPORTS.push_back("evicted " + std::to_string(p.port()) + " (" +
                            std::to_string(unreported) + ")");
        },
};

class ConnectionBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { REPORTS.clear(); }

  // Admits `port` and counts its evictions in `closed`.
  std::optional<ConnectionBudget::Place> admit(std::uint16_t port) {
    auto place = budget->admit(peer(port));
    if (place) place->on_evict([this, port] { closed.push_back(port); });
    // Idle times are told apart by the steady clock.
    std::this_thread::sleep_for(2ms);
    return place;
  }

  std::shared_ptr<ConnectionBudget> budget = ConnectionBudget::make(3, EVENTS);
  std::vector<std::uint16_t> closed;
};

TEST_F(ConnectionBudgetTest, ANewcomerTakesThePlaceOfTheConnectionIdleLongest) {
  auto a = admit(1), b = admit(2), c = admit(3);
  ASSERT_TRUE(a && b && c);
  // a was busy last: b is now the one idle longest.
  { auto busy = a->busy(); }
  auto d = admit(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(budget->open(), 3u);
  // The evicted connection's place is not given back twice when it goes.
  b.reset();
  EXPECT_EQ(budget->open(), 3u);
  auto e = admit(5);
  EXPECT_EQ(closed, (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(REPORTS, (std::vector<std::string>{"evicted 2 (0)"}));  // the second within the second
}

TEST_F(ConnectionBudgetTest, BusyConnectionsAreKeptAndTheNewcomerRefused) {
  auto a = admit(1), b = admit(2), c = admit(3);
  auto busy_a = a->busy();
  auto busy_b = b->busy();
  // A Busy outlives its place: c's connection may end while a request of it still runs.
  auto busy_c = c->busy();
  for (std::uint16_t port = 10; port < 13; ++port) EXPECT_FALSE(admit(port)) << port;
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(REPORTS, (std::vector<std::string>{"refused 10 (0)"}));
  c.reset();
  EXPECT_EQ(budget->open(), 2u);
  auto d = admit(13);
  ASSERT_TRUE(d);
  auto busy_d = d->busy();
  // Once the report second has passed, the next report counts those left out.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(admit(14));
  EXPECT_EQ(REPORTS.back(), "refused 14 (2)");
}

TEST_F(ConnectionBudgetTest, AnEvictionBeforeTheCloseIsGivenClosesAtOnce) {
  auto a = budget->admit(peer(1));
  auto b = admit(2), c = admit(3);
  auto busy_b = b->busy();
  auto busy_c = c->busy();
  ASSERT_TRUE(admit(4));  // a had no close function yet
  bool closed_a = false;
  a->on_evict([&] { closed_a = true; });
  EXPECT_TRUE(closed_a);
}

TEST_F(ConnectionBudgetTest, RetiredConnectionsCloseOnceIdleAndKeepTheirPlacesUntilTheyGo) {
  auto idle = admit(1), busy = admit(2), handed_on = admit(3);
  std::optional<ConnectionBudget::Busy> request = busy->busy();
  std::optional<ConnectionBudget::Busy> handshake = handed_on->busy();
  budget->retire_all();
  EXPECT_EQ(closed, (std::vector<std::uint16_t>{1})) << "the idle one at once";
  EXPECT_EQ(budget->open(), 3u) << "places kept until the sockets go";
  // A connection handed on while busy (a handshake to its session) is closed by its new close
  // function once idle.
  handshake.reset();
  EXPECT_EQ(closed, (std::vector<std::uint16_t>{1, 3})) << "its old close ran as it went idle";
  std::vector<std::string> new_closes;
  handed_on->on_evict([&] { new_closes.push_back("session"); });
  EXPECT_EQ(new_closes, (std::vector<std::string>{"session"}));
  // The busy one finishes what it does first.
  closed.clear();
  { auto again = busy->busy(); }
  EXPECT_TRUE(closed.empty()) << "still busy";
  request.reset();
  EXPECT_EQ(closed, (std::vector<std::uint16_t>{2}));
  // Places come back as the sockets go; a newcomer is not retired.
  idle.reset();
  auto newcomer = admit(4);
  ASSERT_TRUE(newcomer);
  closed.clear();
  { auto b = newcomer->busy(); }
  EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace tarnwick::api
