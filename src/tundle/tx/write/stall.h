#pragma once

#include <chrono>
#include <functional>

#include "tundle/keyspace_inner.h"
#include "tundle/partition/handle.h"

namespace tundle::tx::write::stall {

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// A plain thread sleep.
void thread_sleep(std::chrono::nanoseconds d);

// Level-0 stall per level-0 segment count from 20 to 31.
inline constexpr std::chrono::nanoseconds L0_DELAY[12] = {
    std::chrono::nanoseconds(10'000),  std::chrono::nanoseconds(20'000),
    std::chrono::nanoseconds(30'000),  std::chrono::nanoseconds(40'000),
    std::chrono::nanoseconds(50'000),  std::chrono::nanoseconds(60'000),
    std::chrono::nanoseconds(70'000),  std::chrono::nanoseconds(80'000),
    std::chrono::nanoseconds(100'000), std::chrono::nanoseconds(200'000),
    std::chrono::nanoseconds(500'000), std::chrono::nanoseconds(1'000'000)};

// Throttles the writer after a commit touched `partition`: seals its memtable when it is over
// its size, then sleeps (a stall) or waits (a halt) while the journal, level 0 of its tree or the
// write buffer are over their thresholds.
void run_write_stalls(const tundle::partition::PartitionHandle& partition,
                      tundle::keyspace::KeyspaceInner& keyspace, const Sleeper& sleep);

}  // namespace tundle::tx::write::stall
