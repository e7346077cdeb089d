// The trace store against a real registry. Record i is stored under an id whose bytes sort as i
// and carries i, so a read of the table shows which records are stored and in which order.
#include "tarnwick/state/trace_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "tarnwick/state/devices.h"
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

// The numbers of the stored records, in table order; every record must decode and sit under the
// id of its number.
std::vector<std::uint64_t> stored(const Devices& devices) {
  std::vector<std::uint64_t> out;
  for (const auto& [id, record] : devices.tables().tracing.all()) {
    const auto* change = std::get_if<tracing::IdChange>(&record);
    if (change == nullptr || id != id_of(change->before)) {
      ADD_FAILURE() << "unexpected record under " << id.to_string();
      continue;
    }
    out.push_back(change->before);
  }
  return out;
}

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

// While the writer cannot commit, pushes fill the queue up to its bound and the next one waits;
// none is dropped, and all are stored once the writer can go on.
TEST(TraceStore, AFullQueueMakesPushWaitAndDropsNothing) {
  TempDir dir;
  auto devices = open_in(dir.path());
  const std::size_t item = key_of(0).size() + value_of(0).size() + 64;  // covers its bookkeeping
  const std::size_t bound = 40 * item;
  constexpr std::uint64_t N = 500;
  TraceStore store(devices->keyspace(), devices->tables().tracing.partition(),
                   {.max_queued_bytes = bound, .max_batch_records = 4096});
  std::atomic<std::uint64_t> pushed{0};
  std::thread pusher;
  {
    auto held = devices->keyspace().write_tx();  // the writer waits for this
    pusher = std::thread([&] {
      for (std::uint64_t i = 0; i < N; ++i) {
        push(store, i);
        ++pushed;
      }
    });
    while (store.full_waits() == 0) std::this_thread::yield();
    // Blocked at the bound: at most `bound` bytes were queued, at least a bound's worth of
    // items-at-their-true-size less one.
    EXPECT_LE(pushed.load() * (item - 64), bound);
    EXPECT_GE(pushed.load(), 40u);
    EXPECT_LT(pushed.load(), N);
    EXPECT_TRUE(stored(*devices).empty());
  }
  pusher.join();
  store.flush();
  EXPECT_EQ(stored(*devices), first(N));
  EXPECT_GE(store.full_waits(), 1u);
}

// flush_until gives up at once where the wait could never end (this thread holds the write
// transaction the writer needs), at its deadline when the writer is held up elsewhere.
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
    std::promise<void> taken, release;
    std::thread holder([&] {
      auto held = devices->keyspace().write_tx();
      taken.set_value();
      release.get_future().wait();
    });
    taken.get_future().wait();
    push(store, 2);
    EXPECT_FALSE(store.flush_until(steady_clock::now() + std::chrono::milliseconds(20)));
    release.set_value();
    holder.join();
  }
  store.flush();
  EXPECT_EQ(stored(*devices), first(3));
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
