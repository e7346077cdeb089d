// Engine-tier storage benchmark: sedgeline against RocksDB and LevelDB on the same seeded
// operation streams, each run in a fresh folder and a fresh child process. Prints one table.
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "engine.h"
#include "workloads.h"

namespace storage_bench {

// The names also serve as the values --engine accepts and as part of each store's folder name.
const char* engine_name(EngineKind kind) {
  switch (kind) {
    case EngineKind::Sedgeline:
      return "sedgeline";
    case EngineKind::RocksDb:
      return "rocksdb";
    case EngineKind::LevelDb:
      return "leveldb";
  }
  return "?";
}

std::unique_ptr<Engine> open_engine(EngineKind kind, const Settings& s) {
  switch (kind) {
    case EngineKind::Sedgeline:
      return open_sedgeline(s);
    case EngineKind::RocksDb:
      return open_rocksdb(s);
    case EngineKind::LevelDb:
      return open_leveldb(s);
  }
  die("unknown engine");
}

// _Exit runs no destructors and flushes no streams, hence the explicit flush of stderr. In a
// forked child it also ends only that child, and the parent recognizes the failure by the nonzero
// status.
void die(const std::string& what) {
  std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

constexpr int RUNS = 3;

const char* HELP_FOOTER = R"(
Engine tier, the same settings for all three stores:
  4 KiB blocks; a 16 MiB block cache; bloom filters of about 10 bits per key (sedgeline sizes
  its filters per level: a 0.0001 rate at level 0, 0.001 at level 1, 10 bits per key below);
  8 MiB memtables, each engine counting in its own way, at most two (one being flushed); an
  open-file limit of 512; 2 background threads, one flushing and one compacting (LevelDB has a
  single one for both); compression none for all three, and LZ4 between sedgeline and RocksDB
  (LevelDB has no LZ4); block checksums verified whenever a block is read from its file;
  table files read through memory maps (LevelDB always does; RocksDB asked to).
  Leveled compaction: level 0 compacted at 4 files, 32 MiB files, 256 MiB in level 1 and 8 times
  more in each level below; writers slowed at 20 level-0 files and stopped at 32. LevelDB keeps
  its fixed shape (2 MiB files, 10 MiB in level 1, ratio 10, slowdown at 8 and stop at 12).
  sedgeline is the bare tree, flushed and compacted by two threads of this program; RocksDB runs
  with its write-ahead log disabled; LevelDB always writes its log ("leveldb+log").

Workloads (16-byte keys and 100-byte values that compress to about half):
  fill sequential, fill random, overwrite (random keys of a filled store), read hit, read miss
  (absent keys between stored ones), seek + 100 entries forward and backward, all on a store
  filled in random order and settled;
  history append: 64 devices, keys of an 8-byte big-endian serial, an 8-byte topic key and a
  UUIDv7, values of 50 to 500 bytes, time-ordered per device and interleaved across devices,
  first in, first out at 32 MiB with ten times that written: sedgeline's FIFO strategy,
  RocksDB's FIFO compaction with the same limit (and no open-file limit, which its FIFO
  compaction refuses), LevelDB deleting the oldest keys
  ("leveldb+log+del");
  newest 50 and newest 1000: one random device's newest records read in reverse while another
  thread appends to the history;
  large values: values of 8 to 64 KiB put in a random order, then read at random. Values of
  4 KiB and more are kept apart from the keys in blob files of 64 MiB, read through a 16 MiB
  blob cache, never garbage-collected: sedgeline's blob tree against RocksDB's blob files
  (LevelDB has none and keeps them inline).

Measuring: each engine runs in a fresh folder under --dir (on the disk under test, not tmpfs)
and in a child process of its own; the engine order rotates; each workload runs 3 times and
shows the median with [min-max] of ops/s and medians of the rest. ops/s and the latencies count
the timed operations (the reads, in the newest-N rows); w/user is bytes handed to write calls
(flush and compaction included, once the engine has settled) per user byte written; disk is the
folder's size at the end; RSS the peak resident set of the phase; ratio is sedgeline's ops/s
over the engine's.)";

// The group is borrowed from the list main iterates over and has to outlive the job.
struct Job {
  const Group* group;
  bool lz4;
};

// Runs in the child only, so the engine's memory and threads never exist in the parent.
std::vector<PhaseResult> run_child(const Job& job, EngineKind kind, const Sizes& sizes,
                                   const std::filesystem::path& folder) {
  Settings settings;
  settings.folder = folder;
  settings.lz4 = job.lz4;
  settings.blobs = job.group->blobs;
  // Left unset for other groups, whose stores then keep all their data.
  if (job.group->fifo) settings.fifo_limit = sizes.fifo_limit;
  auto engine = open_engine(kind, settings);
  auto results = job.group->run(*engine, folder, sizes);
  // Closes the store before the results go out, and so before the parent deletes the folder.
  engine.reset();
  return results;
}

// Runs one job for one engine in a child process, so that every run starts from the same heap,
// counters and thread pools.
std::vector<PhaseResult> run_forked(const Job& job, EngineKind kind, const Sizes& sizes,
                                    const std::filesystem::path& folder) {
  // Clears what an aborted run left behind; LevelDB, for one, is opened so that it refuses an
  // existing store.
  std::filesystem::remove_all(folder);
  int fds[2];
  if (::pipe(fds) != 0) die("pipe: " + std::string(std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) die("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::close(fds[0]);
    auto results = run_child(job, kind, sizes, folder);
    auto size = results.size() * sizeof(PhaseResult);
    // The results cross the pipe as raw bytes, so PhaseResult must stay trivially copyable and
    // hold no pointers. A short write counts as a failed run.
    if (::write(fds[1], results.data(), size) != static_cast<ssize_t>(size)) std::_Exit(101);
    // Skips exit handlers and stream flushing, which would act on state copied from the parent.
    std::_Exit(0);
  }
  ::close(fds[1]);
  // Sized by the group's phase names: run has to return one result per phase, in the same order,
  // or the bytes won't match up.
  std::vector<PhaseResult> results(job.group->phases.size());
  auto* out = reinterpret_cast<char*>(results.data());
  std::size_t want = results.size() * sizeof(PhaseResult), got = 0;
  // A read may return only part of the data. The parent's write end is already closed, so a child
  // that dies early shows up as end of file rather than a hang. Reading comes before waitpid
  // because a child blocked on a full pipe would never exit.
  while (got < want) {
    ssize_t n = ::read(fds[0], out + got, want - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal, a nonzero status or missing bytes each end the whole benchmark. The store's folder
  // then stays on disk, since the removal below isn't reached.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != want) {
    die(std::string(job.group->name) + " on " + engine_name(kind) + " failed");
  }
  std::filesystem::remove_all(folder);
  return results;
}

// Sorts its own copy, so the caller's order is kept. The list must not be empty. Three runs give
// index 1, the middle one; an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Shortens a rate for the table: 1234567 becomes "1.23M", 45678 becomes "45.7k" and 950 stays
// "950". The unit is chosen before rounding, so 999999 prints as "1000.0k".
std::string si(double v) {
  char buf[32];
  if (v >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
  } else if (v >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  }
  return buf;
}

std::string label(EngineKind kind, const Group& g) {
  std::string name = engine_name(kind);
  if (kind == EngineKind::LevelDb) name += g.fifo ? "+log+del" : "+log";
  return name;
}

// Prints one row per engine for one phase, from results indexed by run and then phase. The map
// iterates in enum order, which puts sedgeline first, so its median is known before the other rows
// need it for their ratio. Reordering EngineKind would break that.
void print_rows(const Job& job, std::size_t phase,
                const std::map<EngineKind, std::vector<std::vector<PhaseResult>>>& results) {
  std::string workload = std::string(job.group->phases[phase]) + (job.lz4 ? " lz4" : "");
  double ours = 0;
  for (const auto& [kind, runs] : results) {
    // Collects one member across the runs as doubles, so that integer and floating-point fields
    // share the same median.
    auto field = [&](auto member) {
      std::vector<double> v;
      for (const auto& run : runs) v.push_back(static_cast<double>(run[phase].*member));
      return v;
    };
    auto ops = field(&PhaseResult::ops_per_sec);
    double ops_median = median(ops);
    if (kind == EngineKind::Sedgeline) ours = ops_median;
    double w = median(field(&PhaseResult::written_per_user_byte));
    // Summed rather than reduced to a median, so that a single unexpected read in one run still
    // shows.
    std::uint64_t unexpected = 0;
    for (const auto& run : runs) unexpected += run[phase].unexpected;
    std::string range = si(ops_median) + " [" + si(*std::min_element(ops.begin(), ops.end())) +
                        "-" + si(*std::max_element(ops.begin(), ops.end())) + "]";
    // Blank for sedgeline itself, when it wasn't run, or when a rate is zero, which avoids the
    // division. The text is cut, not rounded: 2.345678 prints as "2.34". Above 1 means sedgeline
    // was faster.
    std::string ratio = kind == EngineKind::Sedgeline || ours == 0 || ops_median == 0
                            ? ""
                            : std::to_string(ours / ops_median).substr(0, 4);
    std::printf(
        "%-26s %-17s %-24s %8.1f %8.1f %7s %8.1f %7.1f %6s%s\n", workload.c_str(),
        label(kind, *job.group).c_str(), range.c_str(), median(field(&PhaseResult::p50_us)),
        median(field(&PhaseResult::p99_us)), w < 0 ? "-" : std::to_string(w).substr(0, 5).c_str(),
        median(field(&PhaseResult::disk_bytes)) / 1048576.0,
        median(field(&PhaseResult::peak_rss)) / 1048576.0, ratio.c_str(),
        unexpected ? ("  (" + std::to_string(unexpected) + " unexpected reads)").c_str() : "");
    // Only the first row of a block carries the workload's name.
    workload.clear();
  }
}

}  // namespace
}  // namespace storage_bench

// Picks sizes and engines, then runs each chosen group without and with LZ4. Every run goes
// through run_forked, and a group's rows are printed once all its runs are in.
int main(int argc, char** argv) {
  using namespace storage_bench;
  CLI::App app{"Storage benchmark: sedgeline against RocksDB and LevelDB", "storage_bench"};
  bool quick = false;
  std::filesystem::path dir = "storage_bench_data";
  std::vector<std::string> only;
  std::vector<std::string> engines;
  app.add_flag("--quick", quick,
               "smaller sizes (the history written 3 times its limit): all workloads in about "
               "two minutes");
  app.add_option("--dir", dir, "folder for the stores, on the disk under test")
      ->capture_default_str();
  app.add_option("--only", only,
                 "run only these workloads (fillseq fillrandom overwrite reads "
                 "history newest large)");
  app.add_option("--engine", engines, "run only these engines (sedgeline rocksdb leveldb)");
  app.footer(HELP_FOOTER);
  CLI11_PARSE(app, argc, argv);

  // Quick mode writes the history three times its limit instead of ten.
  Sizes sizes =
      quick ? Sizes{200000, 100000, 10000, 32ull << 20, 96ull << 20, 16ull << 20, 3000}
            : Sizes{4000000, 1000000, 100000, 32ull << 20, 320ull << 20, 96ull << 20, 20000};
  // The folder has to exist before the tmpfs check, because on_tmpfs answers false when statfs
  // fails on a missing path.
  std::filesystem::create_directories(dir);
  dir = std::filesystem::absolute(dir);
  if (on_tmpfs(dir)) die(dir.string() + " is on tmpfs; give --dir a folder on the disk");

  std::vector<EngineKind> kinds;
  for (EngineKind k : ALL_ENGINES) {
    // No --engine option means all engines. If no name matches, kinds stays empty and the loops
    // below run nothing, so the modulo by its size is never reached.
    if (engines.empty() || std::ranges::count(engines, engine_name(k)) > 0) kinds.push_back(k);
  }
  std::printf("storage_bench: %s mode, %ld cores online, stores in %s\n", quick ? "quick" : "full",
              ::sysconf(_SC_NPROCESSORS_ONLN), dir.c_str());
  std::printf("%-26s %-17s %-24s %8s %8s %7s %8s %7s %6s\n", "workload", "engine",
              "ops/s median [min-max]", "p50 us", "p99 us", "w/user", "disk MiB", "RSS MiB",
              "ratio");
  // Output still buffered at a fork would be copied into the child; flushing here and after each
  // job keeps the buffer empty.
  std::fflush(stdout);
  for (const Group& group : groups()) {
    if (!only.empty() && std::ranges::count(only, group.name) == 0) continue;
    for (bool lz4 : {false, true}) {
      Job job{&group, lz4};
      std::map<EngineKind, std::vector<std::vector<PhaseResult>>> results;
      for (int run = 0; run < RUNS; ++run) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
          // Shifts the starting engine by one each run. With three engines the orders are 0 1 2,
          // then 1 2 0, then 2 0 1, so each goes first once and none always gets the same place.
          EngineKind kind = kinds[(i + static_cast<std::size_t>(run)) % kinds.size()];
          // LevelDB gets no entry in the map here, and so no row in the LZ4 tables.
          if (lz4 && kind == EngineKind::LevelDb) continue;
          // Runs of one engine and group share this path, with and without LZ4; that works because
          // they run one after another and run_forked empties it each time.
          auto folder = dir / (std::string(group.name) + "-" + engine_name(kind));
          results[kind].push_back(run_forked(job, kind, sizes, folder));
        }
      }
      for (std::size_t p = 0; p < group.phases.size(); ++p) print_rows(job, p, results);
      std::fflush(stdout);
    }
  }
  std::printf(
      "history: first in, first out at %.0f MiB; disk is what the folder holds after the "
      "last append.\n",
      static_cast<double>(sizes.fifo_limit) / 1048576.0);
  std::fflush(stdout);
  std::_Exit(0);
}
