// The group commit against a real registry: rows of the logs table, one per write, each known by
// its caller and its number.
#include "tarnwick/state/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "rt/race.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "tarnwick/state/devices.h"
#include "testkit/files.h"

namespace tarnwick::state {
namespace {

using testkit::TempDir;

struct GroupRegistry {
  TempDir dir;
  std::shared_ptr<Devices> devices =
      Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
  GroupCommit group{devices->keyspace()};

  static LogKey key_of(std::uint8_t caller, std::uint32_t row) {
    velloc::Uuid id;
    id.bytes[0] = caller;
    for (int b = 0; b < 4; ++b) id.bytes[12 + b] = static_cast<std::uint8_t>(row >> (24 - 8 * b));
    return LogKey{Serial64::from_u64(7), id};
  }
  GroupCommit::Writer writer_of(std::uint8_t caller, std::uint32_t row) const {
    return [table = &devices->tables().logs, key = key_of(caller, row), row](
               GroupCommit::WriteTransaction& tx) { table->insert(tx, key, std::to_string(row)); };
  }
  bool stored(std::uint8_t caller, std::uint32_t row) const {
    return devices->tables().logs.get(key_of(caller, row)) == std::to_string(row);
  }
};

// Many callers at once, each awaiting its writes one after another: each row is readable as soon
// as its write completes, and every row of every caller is there at the end.
TEST(GroupCommit, EveryRowIsStoredWhenItsWriteCompletes) {
  GroupRegistry r;
  constexpr std::uint8_t CALLERS = 16;
  constexpr std::uint32_t ROWS = 200;
  std::atomic<int> unseen{0};
  std::vector<rt::JoinHandle<void>> callers;
  for (std::uint8_t c = 0; c < CALLERS; ++c) {
    // The coroutine takes what it uses as parameters: a lambda's captures die with the lambda.
    callers.push_back(rt::spawn(
        [](GroupRegistry& r, std::atomic<int>& unseen, std::uint8_t c) -> rt::awaitable<void> {
          for (std::uint32_t i = 0; i < ROWS; ++i) {
            GroupCommit::Writer writer = r.writer_of(c, i);
            co_await r.group.write(std::move(writer));
            if (!r.stored(c, i)) unseen.fetch_add(1);
          }
        }(r, unseen, c)));
  }
  for (auto& c : callers) rt::block_on(c.join());
  EXPECT_EQ(unseen.load(), 0);
  EXPECT_EQ(r.devices->tables().logs.all().size(), std::size_t{CALLERS} * ROWS);
}

void failing(GroupCommit::WriteTransaction&) { throw std::runtime_error("refused"); }

// A writer that throws fails its own write only; the rows queued with it are committed, and the
// group goes on committing later writes.
TEST(GroupCommit, AThrowingWriterFailsItsOwnWriteOnly) {
  GroupRegistry r;
  std::vector<rt::JoinHandle<bool>> writes;
  for (std::uint32_t i = 0; i < 64; ++i) {
    writes.push_back(rt::spawn([](GroupRegistry& r, std::uint32_t i) -> rt::awaitable<bool> {
      GroupCommit::Writer writer = i % 8 == 3 ? GroupCommit::Writer(failing) : r.writer_of(1, i);
      try {
        co_await r.group.write(std::move(writer));
      } catch (const std::runtime_error&) {
        co_return false;
      }
      co_return true;
    }(r, i)));
  }
  for (std::uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(rt::block_on(writes[i].join()), i % 8 != 3) << i;
    EXPECT_EQ(r.stored(1, i), i % 8 != 3) << i;
  }
  GroupCommit::Writer last = r.writer_of(2, 0);
  rt::block_on(r.group.write(std::move(last)));
  EXPECT_TRUE(r.stored(2, 0));
}

// A caller that stops waiting leaves its row queued: it is committed with its batch, in its place,
// and the callers queued with it or after it complete as usual.
TEST(GroupCommit, ACancelledWaitStillCommitsItsRow) {
  GroupRegistry r;
  // The group's thread is held inside a first writer, so that the second write is queued, and
  // still waiting, when its caller gives up.
  std::promise<void> entered;
  std::promise<void> release;
  GroupCommit::Writer holding = [&entered, done = release.get_future().share(),
                                 writer =
                                     r.writer_of(4, 0)](GroupCommit::WriteTransaction& tx) mutable {
    entered.set_value();
    done.wait();
    writer(tx);
  };
  auto held = rt::spawn(r.group.write(std::move(holding)));
  entered.get_future().wait();

  rt::WaitQueue gave_up;
  gave_up.close();
  const auto raced = rt::block_on(
      [](GroupRegistry& r,
         rt::WaitQueue& gave_up) -> rt::awaitable<std::variant<std::monostate, std::monostate>> {
        GroupCommit::Writer writer = r.writer_of(4, 1);
        co_return co_await rt::race(r.group.write(std::move(writer)), gave_up.wait());
      }(r, gave_up));
  EXPECT_EQ(raced.index(), 1u);

  release.set_value();
  rt::block_on(held.join());
  GroupCommit::Writer after = r.writer_of(4, 2);
  rt::block_on(r.group.write(std::move(after)));
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(r.stored(4, i)) << i;
}

}  // namespace
}  // namespace tarnwick::state
