// The trace store against a real registry. Record i is stored under an id whose bytes sort as i
// and carries i, so a read of the table shows which records are stored and in which order.
#include "tarnwick/state/trace_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "fsio/testing.h"
#include "rt/task.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_testing.h"
#include "tarnwick/state/registry_tx.h"
#include "testkit/crash_loop.h"
#include "testkit/files.h"
#include "velloc/ser.h"

namespace tarnwick::state {
namespace {

using testkit::TempDir;

std::shared_ptr<Devices> open_in(const std::filesystem::path& dir) {
  return Devices::open(dir / "db", config::StorageLimits{}, config::BridgePolicy{});
}

velloc::Uuid id_of(std::uint64_t i) {
  velloc::Uuid id;
  for (int b = 0; b < 8; ++b) id.bytes[8 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return id;
}

std::vector<std::uint8_t> key_of(std::uint64_t i) {
  std::vector<std::uint8_t> key;
  velloc::ser::serialize_into(key, id_of(i));
  return key;
}

std::vector<std::uint8_t> value_of(std::uint64_t i) {
  std::vector<std::uint8_t> value;
  tracing::encode(value, tracing::IdChange{i, i});
  return value;
}

// What the table holds: the numbers of the stored records, in table order (every record must
// decode and sit under the id of its number), and the records the store dropped, as its notes
// count them.
struct Contents {
  std::vector<std::uint64_t> numbers;
  std::uint64_t lost = 0;
  std::size_t notes = 0;
};

Contents contents(const Devices& devices) {
  Contents out;
  for (const auto& [id, record] : devices.tables().tracing.all()) {
    if (const auto* note = std::get_if<tracing::Event>(&record)) {
      const tracing::TraceFields& fields = note->event.fields;
      EXPECT_EQ(note->event.metadata.level, tracing::TraceLevel::Warn);
      EXPECT_EQ(fields.at("message"),
                tracing::TraceValue(std::in_place_index<tracing::TraceValue::Debug>,
                                    "Lost some trace records: the store fell behind"));
      out.lost += std::get<tracing::TraceValue::U64>(fields.at("lost"));
      ++out.notes;
      continue;
    }
    const auto* change = std::get_if<tracing::IdChange>(&record);
    if (change == nullptr || id != id_of(change->before)) {
      ADD_FAILURE() << "unexpected record under " << id.to_string();
      continue;
    }
    out.numbers.push_back(change->before);
  }
  return out;
}

std::vector<std::uint64_t> stored(const Devices& devices) { return contents(devices).numbers; }

std::vector<std::uint64_t> first(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

void push(TraceStore& store, std::uint64_t i) { store.push(key_of(i), value_of(i)); }

TEST(TraceStore, ReadersOnlyEverSeeAWholePrefixOfWhatWasPushed) {
  TempDir dir;
  auto devices = open_in(dir.path());
  constexpr std::uint64_t N = 20000;
  {
    // Small batches, so that many commits happen while the reader looks.
    TraceStore store(devices->keyspace(), devices->tables().tracing.partition(),
                     {.max_queued_bytes = 1 << 20, .max_batch_records = 7});
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::size_t last = 0;
      while (!done) {
        const std::vector<std::uint64_t> seen = stored(*devices);
        ASSERT_EQ(seen, first(seen.size()));
        ASSERT_GE(seen.size(), last);  // a later snapshot never shows less
        last = seen.size();
      }
    });
    for (std::uint64_t i = 0; i < N; ++i) {
      push(store, i);
      if (i == N / 2) {
        store.flush();
        EXPECT_GE(stored(*devices).size(), N / 2 + 1);
      }
    }
    store.flush();
    done = true;
    reader.join();
    EXPECT_EQ(stored(*devices), first(N));
  }
}

TEST(TraceStore, EverythingPushedIsStoredByTheEndOfTheStore) {
  TempDir dir;
  auto devices = open_in(dir.path());
  constexpr std::uint64_t THREADS = 4, EACH = 2000;
  {
    TraceStore store(devices->keyspace(), devices->tables().tracing.partition());
    std::vector<std::thread> pushers;
    for (std::uint64_t t = 0; t < THREADS; ++t) {
      pushers.emplace_back([&, t] {
        for (std::uint64_t i = 0; i < EACH; ++i) push(store, t * EACH + i);
      });
    }
    for (auto& p : pushers) p.join();
  }  // no flush: the destructor stores the rest
  EXPECT_EQ(stored(*devices), first(THREADS * EACH));
}

// While the writer cannot commit, pushes fill the queue up to its bound; the next record is
// dropped, and so is every later one until the writer has made room: none waits. What was queued
// is stored once the writer can go on, and so is the number of records dropped.
TEST(TraceStore, AFullQueueDropsRecordsAndStoresHowMany) {
  TempDir dir;
  auto devices = open_in(dir.path());
  const std::size_t item = key_of(0).size() + value_of(0).size() + 64;  // covers its bookkeeping
  const std::size_t bound = 40 * item;
  TraceStore store(devices->keyspace(), devices->tables().tracing.partition(),
                   {.max_queued_bytes = bound, .max_batch_records = 4096});
  std::uint64_t kept = 0;
  {
    auto held = devices->keyspace().write_tx();  // the writer waits for this
    while (store.push(key_of(kept), value_of(kept))) ++kept;
    EXPECT_LE(kept * (item - 64), bound);
    EXPECT_GE(kept, 40u);
    // Dropping now, and saying so before a record is built.
    EXPECT_FALSE(store.admit());
    EXPECT_FALSE(store.push(key_of(kept + 1), value_of(kept + 1)));
  }
  store.flush();
  Contents stored_now = contents(*devices);
  EXPECT_EQ(stored_now.numbers, first(kept));
  EXPECT_EQ(stored_now.lost, 3u);
  // One note by the flush, and one more when the writer took the queue after the first drop.
  EXPECT_GE(stored_now.notes, 1u);
  // Caught up: records are taken again.
  EXPECT_TRUE(store.admit());
  EXPECT_TRUE(store.push(key_of(kept), value_of(kept)));
  store.flush();
  EXPECT_EQ(stored(*devices), first(kept + 1));
}

// Every write of the registry's journal takes `delay` from now on, as on a slow disk.
void slow_down_journal(const Devices& devices, const TempDir& dir,
                       std::chrono::microseconds delay) {
  using Op = fsio::testing::FaultyFileSystem::Op;
  auto slow = std::make_shared<fsio::testing::FaultyFileSystem>();
  slow->fail = [delay](Op op, const std::filesystem::path&) {
    if (op == Op::Write) std::this_thread::sleep_for(delay);
    return false;
  };
  auto file = slow->create(dir.path() / "slow-journal", false);
  ASSERT_TRUE(file);
  devices.keyspace().inner()->journal().get_writer()->replace_file(
      tundle::journal::writer::JournalFile(std::move(*file)));
}

// Raises record number `next++` as the tracing layer does: built and pushed only if the store
// admits it. False when it was dropped.
bool raise(TraceStore& store, std::atomic<std::uint64_t>& next) {
  const std::uint64_t i = next++;
  if (!store.admit()) return false;
  push(store, i);
  return true;
}

// Threads raise trace records far faster than the store can keep, on a slow disk, while a recorder
// writes history rows one after another, each with records of its own as the tracing layer raises
// them around a row: no row waits for more than a bound far below the flood's length (a row waits
// for one of the store's batches at most), and every record raised is either stored or counted in
// the store's notes.
TEST(TraceStore, AFloodOfTraceRecordsDoesNotHoldUpTheHistory) {
  using std::chrono::steady_clock;
  TempDir dir;
  auto devices = open_in(dir.path());
  slow_down_journal(*devices, dir, std::chrono::milliseconds(5));
  constexpr auto FLOOD_LENGTH = std::chrono::seconds(10);
  constexpr auto BOUND = std::chrono::seconds(1);
  constexpr int ROWS = 50;
  std::atomic<std::uint64_t> raised{0};
  steady_clock::duration longest{};
  {
    TraceStore store(devices->keyspace(), devices->tables().tracing.partition());
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t) {
      flood.emplace_back([&] {
        const auto end = steady_clock::now() + FLOOD_LENGTH;
        while (!stop && steady_clock::now() < end) {
          // Refused, a thread pauses rather than keep a core busy that the others need.
          if (!raise(store, raised)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the flood is on
    for (int row = 0; row < ROWS; ++row) {
      const auto asked = steady_clock::now();
      for (int k = 0; k < 5; ++k) raise(store, raised);
      rt::block_on(devices->record_log(7, LogEntry::create("row " + std::to_string(row))));
      longest = std::max(longest, steady_clock::now() - asked);
    }
    stop = true;
    for (auto& t : flood) t.join();
  }  // the store's end stores what it still holds
  EXPECT_LT(longest, BOUND);
  EXPECT_EQ(devices->most_recent_logs(Serial64::from_u64(7), ROWS + 1).size(), std::size_t{ROWS});
  const Contents stored_now = contents(*devices);
  EXPECT_GT(stored_now.lost, 0u);
  EXPECT_EQ(stored_now.numbers.size() + stored_now.lost, raised.load());
}

// flush_until gives up at once where the wait could never end (this thread holds the write
// transaction the writer needs, or the database halts its writes, as when its flushes keep
// failing), at its deadline when the writer is held up elsewhere.
TEST(TraceStore, FlushBeforeExitNeverWaitsForItself) {
  using std::chrono::steady_clock;
  TempDir dir;
  auto devices = open_in(dir.path());
  TraceStore store(devices->keyspace(), devices->tables().tracing.partition());
  push(store, 0);
  EXPECT_TRUE(store.flush_until(steady_clock::now() + std::chrono::seconds(30)));
  {
    RegistryTx held(devices->keyspace());
    push(store, 1);
    const auto asked = steady_clock::now();
    EXPECT_FALSE(store.flush_until(asked + std::chrono::seconds(30)));
    EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(10));
  }
  {
    registry_testing::HeldWriteTx held(devices->keyspace());
    push(store, 2);
    EXPECT_FALSE(store.flush_until(steady_clock::now() + std::chrono::milliseconds(20)));
  }
  {
    // The write buffer over its budget: every write waits for room.
    registry_testing::HaltedWrites halt(*devices);
    halt.start();
    push(store, 3);
    const auto asked = steady_clock::now();
    EXPECT_FALSE(store.flush_until(asked + std::chrono::seconds(30)));
    EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(10));
    halt.release();
  }
  store.flush();
  EXPECT_EQ(stored(*devices), first(4));
}

// A child pushes records through the registry, flushing now and then and reporting how many were
// stored by then; it is killed at a random moment. The reopened table holds a prefix of the
// pushed records, whole, at least as long as the last report.
TEST(TraceStoreCrash, AKillLeavesAWholePrefix) {
  std::mt19937_64 rng(26);
  for (int round = 0; round < 6; ++round) {
    TempDir dir;
    std::uint64_t reported = 0;
    testkit::run_until_killed(
        [&](int fd) {
          auto devices = open_in(dir.path());
          for (std::uint64_t i = 0;; ++i) {
            devices->record_trace(id_of(i), tracing::IdChange{i, i});
            if (i % 500 == 499) {
              devices->flush_traces();
              testkit::report_progress(fd, i + 1);
            }
          }
        },
        rng, round % 2 == 0, reported);
    auto devices = open_in(dir.path());
    const std::vector<std::uint64_t> seen = stored(*devices);
    EXPECT_EQ(seen, first(seen.size())) << "round " << round;
    EXPECT_GE(seen.size(), reported) << "round " << round;
  }
}

}  // namespace
}  // namespace tarnwick::state
