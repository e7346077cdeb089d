#include "workloads.h"

#include <atomic>
#include <thread>

#include "streams.h"

namespace storage_bench {
namespace {

constexpr std::size_t VALUE_SIZE = 100;
constexpr int SCAN_LENGTH = 100;
constexpr std::uint64_t SEED = 20250101;

using Folder = std::filesystem::path;

// Puts numbered_key(key_of(i)) for i below n, with values of value_size(i) bytes; the clock
// stops after the last put, the bytes written are counted once the engine has settled.
template <typename KeyOf, typename ValueSize>
PhaseResult fill(Engine& e, const Folder& folder, std::uint64_t n, KeyOf key_of,
                 ValueSize value_size) {
  Values values(SEED);
  Phase phase;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string key = numbered_key(key_of(i));
    std::string_view value = values.next(value_size(i));
    phase.op([&] {
      e.put(key, value);
      return 0;
    });
    phase.add_user_bytes(key.size() + value.size());
  }
  phase.stop();
  e.settle();
  return phase.finish(folder);
}

template <typename KeyOf>
PhaseResult fill(Engine& e, const Folder& folder, std::uint64_t n, KeyOf key_of) {
  return fill(e, folder, n, key_of, [](std::uint64_t) { return VALUE_SIZE; });
}

// The stored keys in a random order, settled: the start of the reading and overwriting phases.
void load(Engine& e, std::uint64_t n) {
  Values values(SEED);
  Permutation order(n, SEED);
  for (std::uint64_t i = 0; i < n; ++i) e.put(numbered_key(2 * order(i)), values.next(VALUE_SIZE));
  e.settle();
}

std::vector<PhaseResult> fill_sequential(Engine& e, const Folder& folder, const Sizes& s) {
  return {fill(e, folder, s.keys, [](std::uint64_t i) { return 2 * i; })};
}

std::vector<PhaseResult> fill_random(Engine& e, const Folder& folder, const Sizes& s) {
  Permutation order(s.keys, SEED);
  return {fill(e, folder, s.keys, [&](std::uint64_t i) { return 2 * order(i); })};
}

std::vector<PhaseResult> overwrite(Engine& e, const Folder& folder, const Sizes& s) {
  load(e, s.keys);
  std::mt19937_64 rng(SEED + 1);
  return {fill(e, folder, s.keys, [&](std::uint64_t) { return 2 * (rng() % s.keys); })};
}

template <typename Op>
PhaseResult reads(const Folder& folder, std::uint64_t n, Op op) {
  std::mt19937_64 rng(SEED + 2);
  Phase phase;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t r = rng();
    if (!phase.op([&] { return op(r); })) phase.unexpected();
  }
  phase.stop();
  return phase.finish(folder);
}

std::vector<PhaseResult> keyed_reads(Engine& e, const Folder& folder, const Sizes& s) {
  load(e, s.keys);
  std::uint64_t n = s.keys;
  std::vector<PhaseResult> out;
  out.push_back(reads(folder, s.reads, [&](std::uint64_t r) {
    return e.get(numbered_key(2 * (r % n))).has_value();
  }));
  out.push_back(reads(folder, s.reads, [&](std::uint64_t r) {
    return !e.get(numbered_key(2 * (r % n) + 1)).has_value();
  }));
  // A seek lands on any number below the largest stored key, so every scan finds entries.
  out.push_back(reads(folder, s.scans, [&](std::uint64_t r) {
    return e.scan_forward(numbered_key(r % (2 * n - 1)), SCAN_LENGTH) > 0;
  }));
  out.push_back(reads(folder, s.scans, [&](std::uint64_t r) {
    return e.scan_backward(numbered_key(r % (2 * n - 1)), SCAN_LENGTH) > 0;
  }));
  return out;
}

// Values of 8 to 64 KiB put in a random order, then read back at random.
std::vector<PhaseResult> large_values(Engine& e, const Folder& folder, const Sizes& s) {
  constexpr std::size_t MIN = 8 << 10, MAX = 64 << 10;
  Permutation order(s.large_values, SEED);
  std::mt19937_64 sizes(SEED + 4);
  std::uint64_t n = s.large_values;
  std::vector<PhaseResult> out;
  out.push_back(fill(
      e, folder, n, [&](std::uint64_t i) { return 2 * order(i); },
      [&](std::uint64_t) { return MIN + sizes() % (MAX - MIN + 1); }));
  out.push_back(reads(folder, s.reads, [&](std::uint64_t r) {
    return e.get(numbered_key(2 * (r % n))).has_value();
  }));
  return out;
}

// Appends the history; for an engine without first-in first-out compaction, deletes the oldest
// records (read again from a second stream of the same seed) once more than the limit is held.
class Appender {
 public:
  Appender(Engine& e, std::uint64_t limit)
      : engine_(e), stream_(SEED), oldest_(SEED), limit_(limit) {}

  std::size_t append() {
    auto [key, value] = stream_.next();
    engine_.put(key, value);
    std::size_t bytes = key.size() + value.size();
    if (engine_.expires_by_deleting()) {
      held_ += bytes;
      if (held_ > limit_) expire();
    }
    return bytes;
  }

 private:
  // Deletes down to 1/32 below the limit, in one batch.
  void expire() {
    std::vector<std::string> keys;
    while (held_ > limit_ - limit_ / 32) {
      auto [key, value] = oldest_.next();
      held_ -= key.size() + value.size();
      keys.emplace_back(key);
    }
    engine_.remove_all(keys);
  }

  Engine& engine_;
  HistoryStream stream_;
  HistoryStream oldest_;
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
};

std::vector<PhaseResult> history_append(Engine& e, const Folder& folder, const Sizes& s) {
  Appender appender(e, s.fifo_limit);
  Phase phase;
  for (std::uint64_t written = 0; written < s.history_bytes;) {
    std::size_t bytes = phase.op([&] { return appender.append(); });
    written += bytes;
    phase.add_user_bytes(bytes);
  }
  phase.stop();
  e.settle();
  return {phase.finish(folder)};
}

// Reads of one device's newest records, from a random device each time, while another thread
// appends `bytes` of history.
PhaseResult newest_while_appending(Engine& e, const Folder& folder, Appender& appender,
                                   std::uint64_t bytes, int n) {
  std::atomic<bool> done{false};
  std::mt19937_64 rng(SEED + 3);
  Phase phase;
  std::thread writer([&] {
    for (std::uint64_t written = 0; written < bytes;) written += appender.append();
    done.store(true);
  });
  while (!done.load()) {
    std::string prefix = HistoryStream::device_prefix(static_cast<int>(rng() % 64));
    if (phase.op([&] { return e.newest(prefix, n); }) == 0) phase.unexpected();
  }
  phase.stop();
  writer.join();
  phase.add_user_bytes(bytes);
  return phase.finish(folder);
}

std::vector<PhaseResult> newest_reads(Engine& e, const Folder& folder, const Sizes& s) {
  Appender appender(e, s.fifo_limit);
  // Past the limit, so that the oldest data is already going.
  for (std::uint64_t written = 0; written < s.fifo_limit * 3 / 2;) written += appender.append();
  return {newest_while_appending(e, folder, appender, s.newest_bytes, 50),
          newest_while_appending(e, folder, appender, s.newest_bytes, 1000)};
}

}  // namespace

const std::vector<Group>& groups() {
  static const std::vector<Group> all = {
      {"fillseq", {"fill sequential"}, false, false, fill_sequential},
      {"fillrandom", {"fill random"}, false, false, fill_random},
      {"overwrite", {"overwrite"}, false, false, overwrite},
      {"reads",
       {"read hit", "read miss", "seek + 100 forward", "seek + 100 backward"},
       false,
       false,
       keyed_reads},
      {"history", {"history append"}, true, false, history_append},
      {"newest", {"newest 50, appending", "newest 1000, appending"}, true, false, newest_reads},
      {"large", {"large fill 8-64 KiB", "large read hit"}, false, true, large_values},
  };
  return all;
}

}  // namespace storage_bench
