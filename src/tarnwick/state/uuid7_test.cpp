/*
 * Checks the id generator and the reading of an id's time against the system clock, through the
 * public functions alone. The time tests read the clock before and after taking an id and expect
 * its millisecond to lie between the two. The threaded test compares ids by byte order, and the
 * last one expects the process to exit.
 */
#include "tarnwick/state/uuid7.h"

#include <gtest/gtest.h>
#include <time.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

using state::new_uuid_v7;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(UuidV7, CarriesTheTimeAndItsVersionAndVariant) {
  const std::uint64_t before = now_ms();
  const velloc::Uuid id = new_uuid_v7();
  const std::uint64_t after = now_ms();
  EXPECT_EQ(id.bytes[6] >> 4, 7);
  // The variant is the top two bits, binary 10: a byte from 0x80 to 0xBF shifted right by 6 gives
  // 2.
  EXPECT_EQ(id.bytes[8] >> 6, 2);
  ASSERT_TRUE(state::uuid_v7_millis(id));
  EXPECT_GE(*state::uuid_v7_millis(id), before);
  EXPECT_LE(*state::uuid_v7_millis(id), after);
}

TEST(UuidV7, IncreasesStrictlyAcrossThreads) {
  constexpr int THREADS = 8, PER_THREAD = 20000;
  std::mutex mutex;
  std::vector<velloc::Uuid> in_take_order;  // taken and appended under one lock
  // Sized before the threads start, so each appends to its own vector without a lock.
  std::vector<std::vector<velloc::Uuid>> own(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        own[t].push_back(new_uuid_v7());
        if (i % 4 == 0) {
          // Without the lock around both steps, another thread could append a later id first.
          std::lock_guard lock(mutex);
          in_take_order.push_back(new_uuid_v7());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<velloc::Uuid> all(in_take_order.begin(), in_take_order.end());
  for (const auto& ids : own) {
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  for (std::size_t i = 1; i < in_take_order.size(); ++i) {
    ASSERT_LT(in_take_order[i - 1], in_take_order[i]);
  }
  // The set drops duplicates, so 40000 shared and 160000 own ids must leave 200000.
  EXPECT_EQ(all.size(), in_take_order.size() + THREADS * PER_THREAD) << "every id is unique";
}

TEST(IdToTime, GivesTheIdsMillisecondWithTheLocalOffset) {
  const std::uint64_t before = now_ms();
  const velloc::Uuid id = new_uuid_v7();
  const std::uint64_t after = now_ms();
  const LocalDateTime t = id_to_time(id);
  const auto ms = static_cast<std::uint64_t>(t.instant.time_since_epoch().count());
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  EXPECT_EQ(t.offset.count(), local.tm_gmtoff);
  // The offset is in seconds: 3600 adds 3600000 ms.
  EXPECT_EQ(t.local().time_since_epoch().count(),
            static_cast<std::int64_t>(ms) + local.tm_gmtoff * 1000);
}

TEST(IdToTimeDeathTest, AnIdWithoutATimeIsABrokenInvariant) {
  velloc::Uuid v4;
  // The high nibble is 4, not 7, so no time is read and id_to_time stops the process.
  v4.bytes[6] = 0x40;
  EXPECT_EXIT(id_to_time(v4), testing::ExitedWithCode(101), "not a version 7 id");
}

}  // namespace
}  // namespace tarnwick
