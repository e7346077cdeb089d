// The database tier: single-row commits per second from 1 and 4 threads (keys of 25 to 60 bytes,
// values of 16 to 200 bytes, write-ahead log on, no sync per commit), and the time to reopen a
// database whose process was killed with about 512 MiB in its log, for the keyspace, RocksDB and
// LevelDB.
//
//   storage_db_bench [--commits N] [--repeat R] [--reopen-mib M] [--dir FOLDER]
//                    [--engines tundle,rocksdb,leveldb]     (--help says what they mean)
#include <leveldb/db.h>
#include <rocksdb/db.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/bench_options.h"
#include "tundle/tundle.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The rows one writer commits, made before the clock starts: keys of 25 to 60 bytes (unique per
// writer and index), values of 16 to 200 bytes cut from a block of random bytes.
class Rows {
 public:
  Rows(int writer, std::uint64_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    noise_.resize(64 * 1024 + 256);
    for (auto& c : noise_) c = static_cast<char>(rng());
    rows_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      char head[32];
      int n = std::snprintf(head, sizeof head, "t%d-%012llu-", writer,
                            static_cast<unsigned long long>(i));
      std::size_t len = 25 + rng() % 36;
      std::size_t start = keys_.size();
      keys_.append(head, static_cast<std::size_t>(n));
      while (keys_.size() - start < len) keys_.push_back(static_cast<char>('a' + rng() % 26));
      keys_.resize(start + len);
      rows_.push_back({start, len, rng() % (64 * 1024), 16 + rng() % 185});
    }
  }
  std::uint64_t size() const { return rows_.size(); }
  std::string_view key(std::uint64_t i) const {
    return std::string_view(keys_).substr(rows_[i].key_at, rows_[i].key_len);
  }
  std::string_view value(std::uint64_t i) const {
    return std::string_view(noise_).substr(rows_[i].value_at, rows_[i].value_len);
  }

 private:
  struct Row {
    std::size_t key_at, key_len, value_at, value_len;
  };
  std::string keys_, noise_;
  std::vector<Row> rows_;
};

// One engine as the benchmark drives it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void put(std::string_view key, std::string_view value) = 0;
};

class Tundle : public Engine {
 public:
  Tundle(const fs::path& dir, bool big_log) {
    tundle::config::Config config(dir);
    tundle::partition::options::CreateOptions options;
    if (big_log) {
      // Nothing is flushed: the whole load stays in the journal.
      config.max_write_buffer_size(4ull << 30).max_journaling_size(8ull << 30);
      options.max_memtable_size = 1u << 30;
    }
    auto ks = tundle::tx::keyspace::TransactionalKeyspace::open(config);
    if (!ks) fail("open: " + ks.error().to_string());
    ks_.emplace(std::move(*ks));
    auto p = ks_->open_partition("rows", options);
    if (!p) fail("partition: " + p.error().to_string());
    rows_.emplace(std::move(*p));
  }
  void put(std::string_view key, std::string_view value) override {
    auto tx = ks_->write_tx();
    tx.insert(*rows_, key, value);
    if (auto r = std::move(tx).commit(); !r) fail("commit: " + r.error().to_string());
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "tundle %s\n", what.c_str());
    std::_Exit(1);
  }
  std::optional<tundle::tx::keyspace::TransactionalKeyspace> ks_;
  std::optional<tundle::tx::partition::TransactionalPartitionHandle> rows_;
};

class Rocks : public Engine {
 public:
  Rocks(const fs::path& dir, bool big_log) {
    rocksdb::Options options;
    options.create_if_missing = true;
    if (big_log) options.write_buffer_size = 1ull << 30;
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(options, dir.string(), &db);
    if (!s.ok()) {
      std::fprintf(stderr, "rocksdb open: %s\n", s.ToString().c_str());
      std::_Exit(1);
    }
    db_.reset(db);
  }
  void put(std::string_view key, std::string_view value) override {
    rocksdb::WriteOptions w;  // log on, no sync
    if (!db_->Put(w, rocksdb::Slice(key.data(), key.size()),
                  rocksdb::Slice(value.data(), value.size()))
             .ok())
      std::_Exit(1);
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};

class Level : public Engine {
 public:
  Level(const fs::path& dir, bool big_log) {
    leveldb::Options options;
    options.create_if_missing = true;
    if (big_log) options.write_buffer_size = 1ull << 30;  // its largest
    leveldb::DB* db = nullptr;
    auto s = leveldb::DB::Open(options, dir.string(), &db);
    if (!s.ok()) {
      std::fprintf(stderr, "leveldb open: %s\n", s.ToString().c_str());
      std::_Exit(1);
    }
    db_.reset(db);
  }
  void put(std::string_view key, std::string_view value) override {
    leveldb::WriteOptions w;  // log on, no sync
    if (!db_->Put(w, leveldb::Slice(key.data(), key.size()),
                  leveldb::Slice(value.data(), value.size()))
             .ok())
      std::_Exit(1);
  }

 private:
  std::unique_ptr<leveldb::DB> db_;
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<Engine>(const fs::path&, bool)> open;
};

const Kind KINDS[] = {
    {"tundle", [](const fs::path& d, bool b) { return std::make_unique<Tundle>(d, b); }},
    {"rocksdb", [](const fs::path& d, bool b) { return std::make_unique<Rocks>(d, b); }},
    {"leveldb", [](const fs::path& d, bool b) { return std::make_unique<Level>(d, b); }},
};

// Runs this program again with `args` and the write end of a pipe as its last argument; returns
// the child and the read end. Every measurement runs in a process of its own: no engine starts
// on a heap that another one grew, and the engines' background threads do not survive a fork.
std::pair<pid_t, int> start_child(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    args.insert(args.begin(), "/proc/self/exe");
    args.push_back(std::to_string(fds[1]));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(1);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

Kind kind_named(const char* name) {
  for (const auto& kind : KINDS) {
    if (std::strcmp(kind.name, name) == 0) return kind;
  }
  std::fprintf(stderr, "no engine %s\n", name);
  std::_Exit(1);
}

// The child's part of a commit measurement: the rate goes to `fd`.
double commits_per_second(const Kind& kind, const fs::path& dir, int threads,
                          std::uint64_t commits) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto engine = kind.open(dir, false);
  const std::uint64_t each = commits / static_cast<std::uint64_t>(threads);
  std::vector<Rows> rows;
  for (int t = 0; t < threads; ++t) rows.emplace_back(t, each, static_cast<std::uint64_t>(t) + 1);
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const Rows& mine = rows[static_cast<std::size_t>(t)];
      for (std::uint64_t i = 0; i < each; ++i) engine->put(mine.key(i), mine.value(i));
    });
  }
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  engine.reset();
  fs::remove_all(dir);
  return static_cast<double>(each * static_cast<std::uint64_t>(threads)) / seconds;
}

// The child's part of a reopen measurement, in a process of its own (the engines' background
// threads do not survive a fork): writes about `mib` MiB of rows, says so on `fd` and waits for
// its kill.
[[noreturn]] void fill(const Kind& kind, const fs::path& dir, std::uint64_t mib, int fd) {
  auto engine = kind.open(dir, true);
  std::uint64_t bytes = 0;
  for (int chunk = 0; bytes < mib << 20; ++chunk) {
    Rows rows(chunk, 1 << 20, 7 + static_cast<std::uint64_t>(chunk));
    for (std::uint64_t i = 0; i < rows.size() && bytes < mib << 20; ++i) {
      engine->put(rows.key(i), rows.value(i));
      bytes += rows.key(i).size() + rows.value(i).size();
    }
  }
  char done = 1;
  if (::write(fd, &done, 1) != 1) std::_Exit(1);
  for (;;) ::pause();
}

// One commit measurement in a process of its own.
double commit_rate(const Kind& kind, const fs::path& dir, int threads, std::uint64_t commits) {
  auto [pid, fd] = start_child(
      {"--rate", kind.name, dir.string(), std::to_string(threads), std::to_string(commits)});
  double rate = 0;
  if (::read(fd, &rate, sizeof rate) != sizeof rate) {
    std::fprintf(stderr, "%s: the writers failed\n", kind.name);
    std::_Exit(1);
  }
  ::close(fd);
  ::waitpid(pid, nullptr, 0);
  return rate;
}

// A child fills the log with about `mib` MiB of rows and is killed; returns the seconds the
// parent then takes to open the database.
double reopen_after_kill(const Kind& kind, const fs::path& dir, std::uint64_t mib) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto [pid, fd] = start_child({"--fill", kind.name, dir.string(), std::to_string(mib)});
  char done = 0;
  if (::read(fd, &done, 1) != 1) {
    std::fprintf(stderr, "%s: the writer failed\n", kind.name);
    std::_Exit(1);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fd);
  std::uint64_t on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) on_disk += e.file_size();
  }
  auto start = Clock::now();
  auto engine = kind.open(dir, true);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  engine.reset();
  std::printf("  %-8s %6.2f s   (%llu MiB in the folder at the kill)\n", kind.name, seconds,
              static_cast<unsigned long long>(on_disk >> 20));
  fs::remove_all(dir);
  return seconds;
}

bool chosen(const std::string& list, std::string_view name) {
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

constexpr const char* USAGE =
    "usage: storage_db_bench [--commits N] [--repeat R] [--reopen-mib M] [--dir FOLDER]\n"
    "                        [--engines tundle,rocksdb,leveldb]\n"
    "  --commits N     single-row commits per measurement (default 1000000)\n"
    "  --repeat R      measurements per engine and thread count; the median is shown (default 3)\n"
    "  --reopen-mib M  MiB written before the kill and reopen (default 512)\n"
    "  --dir FOLDER    the folder in which the benchmark makes (and at its end removes) a\n"
    "                  folder storage_db_bench.<pid> for its databases (default: the working\n"
    "                  folder, on its disk: a temporary folder may live in memory)\n"
    "  --engines LIST  engines to measure, comma-separated (default all three)\n";

struct Options {
  std::uint64_t commits = 1'000'000;
  std::uint64_t reopen_mib = 512;
  int repeat = 3;
  fs::path dir;  // made and removed by the benchmark, inside the folder given
  std::string engines = "tundle,rocksdb,leveldb";
};

[[noreturn]] void bad_usage(const std::string& why) { testkit::bad_usage(USAGE, why); }

std::uint64_t positive(const char* flag, std::string_view text) {
  return testkit::positive_option(USAGE, flag, text);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) bad_usage(std::string(flag) + " needs a value");
    const std::string_view value = argv[++i];
    if (flag == "--commits") {
      o.commits = positive(argv[i - 1], value);
    } else if (flag == "--repeat") {
      o.repeat = static_cast<int>(std::min<std::uint64_t>(positive(argv[i - 1], value), 1000));
    } else if (flag == "--reopen-mib") {
      o.reopen_mib = positive(argv[i - 1], value);
    } else if (flag == "--dir") {
      o.dir = value;
    } else if (flag == "--engines") {
      o.engines = value;
      for (std::string_view rest = value; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        kind_named(std::string(rest.substr(0, comma)).c_str());
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else {
      bad_usage("unknown option " + std::string(flag));
    }
  }
  // A folder of its own, never the one given: the benchmark removes it when it ends.
  o.dir = testkit::own_folder(o.dir, "storage_db_bench");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Times one open of an existing folder (for profiling a reopen by hand).
  if (argc == 4 && std::strcmp(argv[1], "--open") == 0) {
    const Kind kind = kind_named(argv[2]);
    auto start = Clock::now();
    auto engine = kind.open(argv[3], true);
    std::printf("%s open: %.3f s\n", kind.name,
                std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (argc == 6 && std::strcmp(argv[1], "--fill") == 0) {
    fill(kind_named(argv[2]), argv[3], std::stoull(argv[4]), std::stoi(argv[5]));
  }
  if (argc == 7 && std::strcmp(argv[1], "--rate") == 0) {
    double rate =
        commits_per_second(kind_named(argv[2]), argv[3], std::stoi(argv[4]), std::stoull(argv[5]));
    if (::write(std::stoi(argv[6]), &rate, sizeof rate) != sizeof rate) std::_Exit(1);
    std::_Exit(0);
  }
  const Options options = parse_options(argc, argv);
  const std::uint64_t commits = options.commits;
  const std::uint64_t reopen_mib = options.reopen_mib;
  const fs::path dir = options.dir;
  const std::string& engines = options.engines;
  const int repeat = options.repeat;
  std::printf(
      "single-row commits per second (%llu commits, log on, no sync, %u cores; median of %d "
      "runs, each engine in turn)\n",
      static_cast<unsigned long long>(commits), std::thread::hardware_concurrency(), repeat);
  for (int threads : {1, 4}) {
    std::vector<std::vector<double>> rates(std::size(KINDS));
    for (int run = 0; run < repeat; ++run) {
      for (std::size_t k = 0; k < std::size(KINDS); ++k) {
        if (!chosen(engines, KINDS[k].name)) continue;
        rates[k].push_back(commit_rate(KINDS[k], dir / KINDS[k].name, threads, commits));
      }
    }
    for (std::size_t k = 0; k < std::size(KINDS); ++k) {
      if (rates[k].empty()) continue;
      std::sort(rates[k].begin(), rates[k].end());
      std::printf("  %-8s %d thread%s %10.0f /s   (%.0f to %.0f)\n", KINDS[k].name, threads,
                  threads == 1 ? " " : "s", rates[k][rates[k].size() / 2], rates[k].front(),
                  rates[k].back());
    }
    std::fflush(stdout);
  }
  std::printf("reopen after SIGKILL with about %llu MiB written\n",
              static_cast<unsigned long long>(reopen_mib));
  for (const auto& kind : KINDS) {
    if (!chosen(engines, kind.name)) continue;
    reopen_after_kill(kind, dir / kind.name, reopen_mib);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
