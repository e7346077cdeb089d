#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>

// Latencies, bytes written, bytes on disk and peak memory of one measured phase.
namespace storage_bench {

// Nanosecond latencies in log-linear buckets: 32 per power of two, so about 3% precision.
class Histogram {
 public:
  void add(std::uint64_t ns);
  // The latency below which the fraction `q` of the samples lie.
  std::uint64_t quantile(double q) const;

 private:
  static constexpr int SUB = 32;
  std::array<std::uint64_t, 64 * SUB> counts_{};
  std::uint64_t total_ = 0;
};

// What one phase of a workload reports; sent from the child process that ran it.
struct PhaseResult {
  double ops_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  double written_per_user_byte = 0;  // below 0: the phase wrote no user bytes
  std::uint64_t disk_bytes = 0;
  std::uint64_t peak_rss = 0;
  std::uint64_t unexpected = 0;  // reads whose outcome the workload did not expect
};

// Bytes this process has handed to write calls so far, all threads.
std::uint64_t bytes_written_by_process();
// Starts a new peak of the resident set (the kernel's high-water mark).
void reset_peak_rss();
std::uint64_t peak_rss();
// Sizes of the files under the folder.
std::uint64_t folder_bytes(const std::filesystem::path& folder);
// Whether the folder lies on a memory-backed file system.
bool on_tmpfs(const std::filesystem::path& folder);

// Times the operations of one phase. The clock stops at `stop`; bytes written and the peak
// memory are read at `finish`, so that work the phase leaves behind (flush and compaction) is
// charged to it.
class Phase {
 public:
  Phase();

  template <typename F>
  auto op(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = f();
    latencies_.add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count()));
    ++ops_;
    return r;
  }
  void stop();
  void add_user_bytes(std::uint64_t n) { user_bytes_ += n; }
  void unexpected() { ++unexpected_; }
  PhaseResult finish(const std::filesystem::path& folder) const;

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration elapsed_{};
  std::uint64_t written_at_start_;
  std::uint64_t ops_ = 0;
  std::uint64_t user_bytes_ = 0;
  std::uint64_t unexpected_ = 0;
  Histogram latencies_;
};

}  // namespace storage_bench
