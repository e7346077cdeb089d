/*
 * Times a workload phase and reports its speed, latencies, write volume, disk use and peak memory.
 * A Phase notes the process's write counter and starts the clock when built, stop freezes the
 * time, and finish combines both with the histogram and the folder's size. The counters belong to
 * the whole process, so phases must not overlap.
 */
#include "measure.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <bit>
#include <fstream>
#include <string>

#include "engine.h"

namespace storage_bench {

// Buckets are exact below SUB and then split each power of two into SUB steps. With SUB at 32,
// 1000 ns gives shift 4, top bits 62 and index 190, which quantile reads back as 992.
void Histogram::add(std::uint64_t ns) {
  int index;
  if (ns < SUB) {
    index = static_cast<int>(ns);
  } else {
    int shift = std::bit_width(ns) - 6;  // keeps the top 6 bits: 32 to 63
    index = (shift + 1) * SUB + static_cast<int>((ns >> shift) - SUB);
  }
  ++counts_[static_cast<std::size_t>(index)];
  ++total_;
}

std::uint64_t Histogram::quantile(double q) const {
  auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen > rank) {
      if (i < SUB) return i;
      std::uint64_t shift = i / SUB - 1;
      return ((i % SUB) + SUB) << shift;
    }
  }
  return 0;
}

namespace {

// The number after `field` in a /proc file of "name: value" lines.
std::uint64_t proc_field(const char* file, std::string_view field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  die(std::string("no ") + std::string(field) + " in " + file);
}

}  // namespace

std::uint64_t bytes_written_by_process() { return proc_field("/proc/self/io", "wchar:"); }

// Writing 5 resets the kernel's peak to the current resident size, so each phase reports its own.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uint64_t peak_rss() { return proc_field("/proc/self/status", "VmHWM:") * 1024; }

std::uint64_t folder_bytes(const std::filesystem::path& folder) {
  // A background compaction may remove a file between listing and sizing it: it counts nothing.
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_ec;
    std::uint64_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (!size_ec) total += size;
  }
  return total;
}

bool on_tmpfs(const std::filesystem::path& folder) {
  struct statfs st {};
  return ::statfs(folder.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

Phase::Phase() : written_at_start_(bytes_written_by_process()) {
  reset_peak_rss();
  start_ = std::chrono::steady_clock::now();
}

void Phase::stop() { elapsed_ = std::chrono::steady_clock::now() - start_; }

// Call after stop. Writes made between stop and here still count, while the time doesn't.
PhaseResult Phase::finish(const std::filesystem::path& folder) const {
  PhaseResult r;
  double seconds = std::chrono::duration<double>(elapsed_).count();
  r.ops_per_sec = seconds > 0 ? static_cast<double>(ops_) / seconds : 0;
  r.p50_us = static_cast<double>(latencies_.quantile(0.5)) / 1000;
  r.p99_us = static_cast<double>(latencies_.quantile(0.99)) / 1000;
  r.written_per_user_byte =
      user_bytes_ == 0 ? -1
                       : static_cast<double>(bytes_written_by_process() - written_at_start_) /
                             static_cast<double>(user_bytes_);
  r.disk_bytes = folder_bytes(folder);
  r.peak_rss = peak_rss();
  r.unexpected = unexpected_;
  return r;
}

}  // namespace storage_bench
