#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine.h"
#include "measure.h"

namespace storage_bench {

struct Sizes {
  std::uint64_t keys;           // stored keys of the keyed workloads, 16-byte keys, 100-byte values
  std::uint64_t reads;          // point reads per read phase
  std::uint64_t scans;          // seeks per scan phase
  std::uint64_t fifo_limit;     // bytes the history keeps
  std::uint64_t history_bytes;  // user bytes the history append writes
  std::uint64_t newest_bytes;   // user bytes appended during each newest-N phase
  std::uint64_t large_values;   // stored values of 8 to 64 KiB
};

// Workloads that share one store, in the order they run on it; each phase is a row of the table.
struct Group {
  const char* name;
  std::vector<const char*> phases;
  bool fifo;   // a history: first in, first out at the size limit
  bool blobs;  // large values, kept apart from the keys
  std::vector<PhaseResult> (*run)(Engine& engine, const std::filesystem::path& folder,
                                  const Sizes& sizes);
};

const std::vector<Group>& groups();

}  // namespace storage_bench
