#include "rt/wait_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"

namespace {

using namespace std::chrono_literals;

// A key of 1, 2, 4 or 8 bytes. Two keys are equal when the wider one, folded by xor down to the
// narrower width, equals it: not transitive, as 0x0201 (2 bytes) and 0x0300 (2 bytes) both equal
// 0x03 (1 byte).
struct Key {
  std::uint64_t value;
  int width;
};

std::uint64_t fold(std::uint64_t v, int from, int to) {
  for (; from > to; from /= 2) {
    const int half_bits = from * 4;
    v = (v ^ (v >> half_bits)) & ((std::uint64_t{1} << half_bits) - 1);
  }
  return v;
}

struct FoldedEq {
  bool operator()(const Key& a, const Key& b) const {
    const int w = std::min(a.width, b.width);
    return fold(a.value, a.width, w) == fold(b.value, b.width, w);
  }
};

using Map = rt::WaitMap<Key, std::string, FoldedEq>;

TEST(WaitMap, DeliveredValueWakesTheFirstEqualWaiterOnce) {
  rt::block_on([]() -> rt::awaitable<void> {
    Map map;
    auto wide = map.register_waiter(Key{0x0201, 2});
    auto other = map.register_waiter(Key{0x0707, 2});
    EXPECT_TRUE(wide && other);
    auto waiting = rt::spawn([](Map::Registration& r) -> rt::awaitable<std::string> {
      co_return (co_await r.wait()).value();
    }(*wide));
    co_await rt::sleep(1ms);
    EXPECT_EQ(map.wake(Key{0x03, 1}, "reply"), Map::WakeResult::Woken);
    EXPECT_EQ(co_await waiting.join(), "reply");
    // A value nobody takes stays with the caller.
    std::string again = "again";
    EXPECT_EQ(map.wake(Key{0x03, 1}, std::move(again)), Map::WakeResult::NotWoken);
    EXPECT_EQ(again, "again");
    EXPECT_EQ(map.size(), 1u);
    // Delivered before anyone waits: the value waits in the registration.
    EXPECT_EQ(map.wake(Key{0x0707, 2}, "early"), Map::WakeResult::Woken);
    EXPECT_EQ(co_await other->wait(), "early");
    EXPECT_EQ(map.size(), 0u);
  }());
}

TEST(WaitMap, RegisteringAnEqualKeyFails) {
  Map map;
  auto first = map.register_waiter(Key{0x0201, 2});
  EXPECT_EQ(map.register_waiter(Key{0x03, 1}).error(), Map::RegisterError::Duplicate);
  EXPECT_EQ(map.register_waiter(Key{0x0201, 2}).error(), Map::RegisterError::Duplicate);
  // Equal to nothing registered, though both it and the first equal 0x03.
  EXPECT_TRUE(map.register_waiter(Key{0x0300, 2}));
}

TEST(WaitMap, CloseFailsEveryWaiter) {
  rt::block_on([]() -> rt::awaitable<void> {
    Map map;
    std::vector<rt::JoinHandle<std::expected<std::string, rt::Closed>>> waiting;
    for (std::uint64_t k = 0; k < 3; ++k) {
      waiting.push_back(rt::spawn(
          [](Map::Registration r) -> rt::awaitable<std::expected<std::string, rt::Closed>> {
            co_return co_await r.wait();
          }(*map.register_waiter(Key{k, 8}))));
    }
    co_await rt::sleep(1ms);
    map.close();
    for (auto& w : waiting) EXPECT_EQ(co_await w.join(), std::unexpected(rt::Closed{}));
    EXPECT_TRUE(map.is_closed());
    EXPECT_EQ(map.register_waiter(Key{9, 8}).error(), Map::RegisterError::Closed);
    EXPECT_EQ(map.wake(Key{9, 8}, "late"), Map::WakeResult::Closed);
  }());
}

TEST(WaitMap, CancelledOrDroppedWaitLeavesNoRegistration) {
  rt::block_on([]() -> rt::awaitable<void> {
    Map map;
    auto timed_out = [](Map& map) -> rt::awaitable<std::size_t> {
      auto r = map.register_waiter(Key{1, 8});
      auto result = co_await rt::race(r->wait(), rt::sleep(1ms));
      co_return result.index();
    };
    EXPECT_EQ(co_await timed_out(map), 1u);
    EXPECT_EQ(map.size(), 0u);
    { auto dropped = map.register_waiter(Key{2, 8}); }
    EXPECT_EQ(map.size(), 0u);
    // The key is free again.
    EXPECT_TRUE(map.register_waiter(Key{1, 8}));
  }());
}

// A registration's canceller fails its wait from elsewhere and frees its key; once a value has
// come, or the registration is gone, it does nothing (a later registration of the same key is
// another's, which it never touches).
TEST(WaitMap, ACancellerFailsItsOwnWaitOnly) {
  rt::block_on([]() -> rt::awaitable<void> {
    Map map;
    std::optional<Map::Registration> r(*map.register_waiter(Key{1, 8}));
    const Map::Registration::Canceller canceller = r->canceller();
    auto waiting = rt::spawn(
        [](Map::Registration& r) -> rt::awaitable<std::expected<std::string, rt::Closed>> {
          co_return co_await r.wait();
        }(*r));
    co_await rt::sleep(1ms);
    EXPECT_TRUE(canceller.cancel());
    EXPECT_EQ(co_await waiting.join(), std::unexpected(rt::Closed{}));
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(canceller.cancel());
    r.reset();
    auto next = map.register_waiter(Key{1, 8});
    EXPECT_TRUE(next);
    EXPECT_FALSE(canceller.cancel());
    EXPECT_EQ(map.size(), 1u);
    // A value that came first stays.
    EXPECT_EQ(map.wake(Key{1, 8}, "reply"), Map::WakeResult::Woken);
    EXPECT_FALSE(next->canceller().cancel());
    EXPECT_EQ(co_await next->wait(), "reply");
  }());
}

// A registration armed later takes no value before it is armed: an earlier value for its key is
// not its own. Cancelled or withdrawn before that, it can no longer be armed, and its key is free.
TEST(WaitMap, ARegistrationArmedLaterTakesValuesOnlyOnceArmed) {
  rt::block_on([]() -> rt::awaitable<void> {
    Map map(4);
    std::optional<Map::Registration> r(*map.register_waiter(Key{1, 8}, Map::Armed::Later));
    std::string early = "early";
    EXPECT_EQ(map.wake(Key{1, 8}, std::move(early)), Map::WakeResult::NotWoken);
    EXPECT_EQ(early, "early");
    EXPECT_EQ(map.register_waiter(Key{1, 8}).error(), Map::RegisterError::Duplicate);
    EXPECT_TRUE(r->trigger().arm());
    EXPECT_EQ(map.wake(Key{1, 8}, "reply"), Map::WakeResult::Woken);
    EXPECT_EQ(co_await r->wait(), "reply");
  }());
  Map map(4);
  for (bool cancelled : {true, false}) {
    std::optional<Map::Registration> r(*map.register_waiter(Key{2, 8}, Map::Armed::Later));
    const Map::Registration::Trigger trigger = r->trigger();
    if (cancelled) {
      EXPECT_TRUE(r->canceller().cancel());
    } else {
      r.reset();
    }
    EXPECT_FALSE(trigger.arm());
    EXPECT_EQ(map.size() + map.held(), 0u) << "never armed, so not held";
    EXPECT_TRUE(map.register_waiter(Key{2, 8}, Map::Armed::Later));
  }
}

// A registration that stops waiting once armed, before its value came, leaves its key held: an
// equal key is refused until the value for it comes, which nobody gets; at most max_held keys are
// held, the one held longest let go past that; close lets them all go.
TEST(WaitMap, AKeyWithdrawnOnceArmedIsHeldUntilItsValueComes) {
  rt::block_on([]() -> rt::awaitable<void> {
    Map map(2);
    const auto hold = [&](std::uint64_t k, bool cancelled) {
      Map::Registration r = *map.register_waiter(Key{k, 8});
      if (cancelled) {
        EXPECT_TRUE(r.canceller().cancel());
      }
    };
    hold(1, true);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.held(), 1u);
    // Equal, at a narrower width, to the held key: refused too.
    EXPECT_EQ(map.register_waiter(Key{1, 1}).error(), Map::RegisterError::Duplicate);
    std::string late = "late";
    EXPECT_EQ(map.wake(Key{1, 8}, std::move(late)), Map::WakeResult::Dropped);
    EXPECT_EQ(late, "late");
    EXPECT_EQ(map.held(), 0u);
    EXPECT_EQ(map.wake(Key{1, 8}, "again"), Map::WakeResult::NotWoken);
    auto next = map.register_waiter(Key{1, 8});
    if (!next) {
      ADD_FAILURE() << "the key is free once its value came";
      co_return;
    }
    EXPECT_EQ(map.wake(Key{1, 8}, "its own"), Map::WakeResult::Woken);
    EXPECT_EQ(co_await next->wait(), "its own");

    hold(3, false);
    hold(4, true);
    hold(5, false);
    EXPECT_EQ(map.held(), 2u);
    // Probed with registrations never armed, which are never held.
    EXPECT_TRUE(map.register_waiter(Key{3, 8}, Map::Armed::Later)) << "held longest, let go";
    EXPECT_EQ(map.register_waiter(Key{4, 8}, Map::Armed::Later).error(),
              Map::RegisterError::Duplicate);
    map.close();
    EXPECT_EQ(map.held(), 0u);
    EXPECT_EQ(map.wake(Key{5, 8}, "late"), Map::WakeResult::Closed);
  }());
}

}  // namespace
