// A table of file-system failures over a scripted workload: open a keyspace with three partitions
// (one of them a blob tree), commit batches, seal the memtables (each seal starts a new journal),
// flush, compact, close, reopen and read everything back. For each kind of operation (write,
// sync, rename, reservation, read) the workload runs once with the first such operation failing,
// once with the second, and so on until a run finishes without meeting the failure.
//
// Every case must end in one of three ways: a step returns an error that names the failure; the
// database takes the failure in its stride (a background flush or compaction fails, says so on
// standard error and is done again later); or the process stops with a message that names it.
// Cases run in a child process (a death test), so that a stop ends only that case. Afterwards the
// folder is opened with the operating system's file system: every batch a commit acknowledged
// must be there, whole; the batch whose commit failed may be there whole or not at all; no batch
// is ever there in part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "fsio/testing.h"
#include "tundle/compaction/worker.h"
#include "tundle/flush/worker.h"
#include "tundle/test_util.h"

namespace tundle::fault_table_test {
namespace {

namespace fs = std::filesystem;
using fsio::testing::FaultyFileSystem;
using Op = FaultyFileSystem::Op;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;

constexpr int PARTITIONS = 3;
constexpr int BLOB_PARTITION = 2;
constexpr std::uint64_t ROUNDS = 2;
constexpr std::uint64_t BATCHES_PER_ROUND = 2;
constexpr std::uint64_t BATCHES = ROUNDS * BATCHES_PER_ROUND;

const char* partition_name(int p) {
  static const char* NAMES[PARTITIONS] = {"a", "b", "blobs"};
  return NAMES[p];
}

// Level 0 is compacted at two segments, so that the workload's flushes lead to compactions; the
// blob partition keeps values of 256 bytes and more in its value log.
partition::options::CreateOptions partition_options(int p) {
  partition::options::CreateOptions o;
  o.compaction_strategy = partition::options::Leveled{2, 8, 64 * 1024 * 1024};
  if (p == BLOB_PARTITION) {
    o.tree_type = partition::options::TreeType::Blob;
    o.kv_separation =
        partition::options::KvSeparationOptions{sedgeline::CompressionType::None, 1 << 20, 256};
  }
  return o;
}

// Batch i writes "b<i>" into two of the three partitions; half of its blob values are separated.
bool writes_to(std::uint64_t batch, int p) {
  return static_cast<int>(batch % PARTITIONS) != (p + 1) % PARTITIONS;
}
std::string key_of(std::uint64_t batch) { return "b" + std::to_string(batch); }
std::string value_of(std::uint64_t batch, int p) {
  std::size_t length = p == BLOB_PARTITION && batch % 2 == 0 ? 1000 : 10 + batch;
  return std::string(length, static_cast<char>('a' + batch * PARTITIONS + p));
}

struct Kind {
  const char* name;
  std::vector<Op> ops;
  // Space reserved ahead of the journal's writes, as where the file system can reserve it;
  // otherwise the journal grows with its writes (which costs less to set up).
  bool reserved_journal = false;
};

const Kind KINDS[] = {
    {"write", {Op::Write}},
    {"reserved_write", {Op::Write}, true},
    {"sync", {Op::Sync, Op::SyncDir}},
    {"rename", {Op::Rename}},
    {"preallocate", {Op::Preallocate}, true},
    {"read", {Op::OpenRead, Op::Read}},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

config::Config workload_config(const fs::path& dir, std::shared_ptr<fsio::FileSystem> files) {
  return testing::test_config(dir).file_system(std::move(files));
}

struct Stop {
  std::string step;
  std::string error;
};

// The scripted workload. `step` names what it is doing; `acknowledged` hears of each batch whose
// commit returned. Returns the step that returned an error, if one did.
std::optional<Stop> run_workload(const fs::path& dir,
                                 const std::shared_ptr<fsio::FileSystem>& files, std::string& step,
                                 const std::function<void(std::uint64_t)>& acknowledged) {
  auto stop = [&](const error::Error& e) { return Stop{step, e.to_string()}; };
  auto open = [&](const char* what)
      -> Result<std::pair<TransactionalKeyspace, std::vector<TransactionalPartitionHandle>>> {
    step = std::string(what) + " the keyspace";
    TUNDLE_TRY(ks, TransactionalKeyspace::open(workload_config(dir, files)));
    std::vector<TransactionalPartitionHandle> parts;
    for (int p = 0; p < PARTITIONS; ++p) {
      step = std::string(what) + " partition " + partition_name(p);
      TUNDLE_TRY(part, ks.open_partition(partition_name(p), partition_options(p)));
      parts.push_back(std::move(part));
    }
    return std::pair{std::move(ks), std::move(parts)};
  };
  {
    auto opened = open("opening");
    if (!opened) return stop(opened.error());
    auto& [ks, parts] = *opened;
    keyspace::KeyspaceInner& inner = *ks.inner();
    for (std::uint64_t round = 0; round < ROUNDS; ++round) {
      for (std::uint64_t b = 0; b < BATCHES_PER_ROUND; ++b) {
        const std::uint64_t i = round * BATCHES_PER_ROUND + b;
        step = "committing batch " + std::to_string(i);
        auto tx = ks.write_tx();
        for (int p = 0; p < PARTITIONS; ++p) {
          if (writes_to(i, p)) tx.insert(parts[p], key_of(i), value_of(i, p));
        }
        if (auto r = std::move(tx).commit(); !r) return stop(r.error());
        acknowledged(i);
      }
      for (int p = 0; p < PARTITIONS; ++p) {
        step = std::string("sealing the memtable of ") + partition_name(p);
        if (auto r = parts[p].inner().rotate_memtable(); !r) return stop(r.error());
      }
      // One sealed memtable a pass, so that the operations come in the same order every run; a
      // failed flush stays queued and is done again by a later pass.
      step = "flushing";
      for (int pass = 0; pass < 2 * PARTITIONS && flush::worker::run_pass(inner, 1); ++pass) {
      }
      step = "compacting";
      while (auto p = inner.compaction_manager().pop()) compaction::worker::compact(inner, *p);
    }
    step = "closing the keyspace";
  }
  auto opened = open("reopening");
  if (!opened) return stop(opened.error());
  auto& [ks, parts] = *opened;
  auto read = ks.read_tx();
  for (std::uint64_t i = 0; i < BATCHES; ++i) {
    step = "reading batch " + std::to_string(i);
    for (int p = 0; p < PARTITIONS; ++p) {
      if (auto r = read.get(parts[p], key_of(i)); !r) return stop(r.error());
    }
  }
  step = "closing the reopened keyspace";
  return std::nullopt;
}

// What a case's child recorded: one line per event, tab-separated, each written as it happens.
//   C <case>                    the case started
//   A <case> <batch>            the batch's commit returned
//   E <case> <hit> <at> <stop-step> <stop-error>   the workload ended (hit: the failure happened,
//                                                  in step <at>)
//   D                           a case ran without meeting the failure: the kind is done
struct Case {
  std::uint64_t acknowledged = 0;  // batches 0 .. acknowledged - 1
  bool ended = false;              // false: the process stopped in the case
  bool hit = false;
  std::string hit_step;
  std::optional<Stop> stop;
  std::string output;  // what the child wrote to standard error during the case
};

struct Chunk {
  std::map<std::uint64_t, Case> cases;
  bool done = false;
};

Chunk read_results(const fs::path& path) {
  Chunk out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.empty()) continue;
    if (f[0] == "D") out.done = true;
    if (f.size() < 2) continue;
    Case& c = out.cases[std::stoull(f[1])];
    if (f[0] == "A") c.acknowledged = std::stoull(f[2]) + 1;
    if (f[0] == "E") {
      c.ended = true;
      c.hit = f[2] == "1";
      c.hit_step = f[3];
      if (f.size() > 5 && !f[4].empty()) c.stop = Stop{f[4], f[5]};
    }
  }
  return out;
}

fs::path case_folder(const fs::path& root, const Kind& kind, std::uint64_t n) {
  return root / (std::string(kind.name) + "-" + std::to_string(n));
}

// Runs the kind's cases from `first` on, each in a folder of its own, until one does not meet the
// failure; then ends the process. A case that stops the process ends it earlier.
[[noreturn]] void run_cases(const Kind& kind, std::uint64_t first, const fs::path& root,
                            const fs::path& results) {
  std::FILE* log = std::fopen(results.c_str(), "w");
  if (log == nullptr) std::_Exit(3);
  auto record = [&](const std::string& line) {
    std::fputs((line + "\n").c_str(), log);
    std::fflush(log);
  };
  auto clean = [](std::string s) {
    for (char& c : s) {
      if (c == '\t' || c == '\n') c = ' ';
    }
    return s;
  };
  for (std::uint64_t n = first;; ++n) {
    record("C\t" + std::to_string(n));
    std::fprintf(stderr, "[case %llu]\n", static_cast<unsigned long long>(n));
    std::fflush(stderr);
    auto files = std::make_shared<FaultyFileSystem>();
    files->real_syncs = false;
    files->reserve_space = kind.reserved_journal;
    std::string step, hit_step;
    std::atomic<std::uint64_t> seen = 0;
    std::atomic<bool> hit = false;
    files->fail = [&](Op op, const fs::path&) {
      if (std::find(kind.ops.begin(), kind.ops.end(), op) == kind.ops.end()) return false;
      if (seen++ != n) return false;
      hit = true;
      hit_step = step;
      return true;
    };
    auto stop = run_workload(case_folder(root, kind, n), files, step, [&](std::uint64_t batch) {
      record("A\t" + std::to_string(n) + "\t" + std::to_string(batch));
    });
    record("E\t" + std::to_string(n) + "\t" + (hit.load() ? "1" : "0") + "\t" + clean(hit_step) +
           "\t" + (stop ? clean(stop->step) + "\t" + clean(stop->error) : "\t"));
    if (!hit) break;
  }
  record("D");
  std::fclose(log);
  std::fflush(nullptr);
  std::_Exit(0);
}

// The table's folder: made by the test, found by its death-test children through the
// environment (they run the test anew and must write where it reads).
class TableFolder {
 public:
  static constexpr const char* ENV = "TUNDLE_FAULT_TABLE_FOLDER";
  TableFolder() {
    if (const char* given = std::getenv(ENV)) {
      path_ = given;
      return;
    }
    std::string tmpl = (fs::temp_directory_path() / "tundle-faults-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    owner_ = true;
    ::setenv(ENV, path_.c_str(), 1);
  }
  ~TableFolder() {
    if (!owner_) return;
    ::unsetenv(ENV);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool owner_ = false;
};

// Opens the case's folder with the operating system's file system and checks its batches. Syncs
// return at once: no power is lost here, and the table stays quick.
void check_data(const fs::path& folder, const Case& c) {
  auto files = std::make_shared<FaultyFileSystem>();
  files->real_syncs = false;
  auto ks = TransactionalKeyspace::open(workload_config(folder, files));
  ASSERT_TRUE(ks.has_value()) << "the keyspace does not open again: " << ks.error().to_string();
  std::vector<TransactionalPartitionHandle> parts;
  for (int p = 0; p < PARTITIONS; ++p) {
    auto part = ks->open_partition(partition_name(p), partition_options(p));
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
    parts.push_back(std::move(*part));
  }
  auto read = ks->read_tx();
  for (std::uint64_t i = 0; i < BATCHES; ++i) {
    int expected = 0, found = 0;
    bool intact = true;
    for (int p = 0; p < PARTITIONS; ++p) {
      if (!writes_to(i, p)) continue;
      ++expected;
      auto v = read.get(parts[p], key_of(i));
      ASSERT_TRUE(v.has_value()) << "batch " << i << ": " << v.error().to_string();
      if (*v) {
        ++found;
        intact = intact && (*v)->view() == value_of(i, p);
      }
    }
    if (i < c.acknowledged) {
      EXPECT_TRUE(found == expected && intact) << "acknowledged batch " << i << " lost or damaged";
    } else if (i == c.acknowledged) {
      EXPECT_TRUE(found == 0 || (found == expected && intact))
          << "failed batch " << i << " partial";
    } else {
      EXPECT_EQ(found, 0) << "batch " << i << " was never committed";
    }
  }
}

class FaultTable : public ::testing::TestWithParam<Kind> {};

TEST_P(FaultTable, EveryFailureIsAnErrorOrAStopAndLosesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Kind& kind = GetParam();
  const auto started = std::chrono::steady_clock::now();
  TableFolder root;
  std::map<std::uint64_t, Case> cases;
  std::uint64_t first = 0;
  for (int chunk = 0; chunk < 100; ++chunk) {
    const fs::path results =
        root.path() / ("results-" + std::string(kind.name) + "-" + std::to_string(first));
    std::string output;
    auto keep_output = ::testing::Truly([&output](const std::string& s) {
      output = s;
      return true;
    });
    EXPECT_EXIT(
        run_cases(kind, first, root.path(), results),
        [](int status) {
          return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 101);
        },
        ::testing::Matcher<const std::string&>(keep_output));
    // Children of later chunks run this loop too, up to their own chunk: what they read here is
    // what this process read.
    Chunk done = read_results(results);
    for (auto& [n, c] : done.cases) {
      const std::string marker = "[case " + std::to_string(n) + "]\n";
      if (auto at = output.find(marker); at != std::string::npos) {
        const std::size_t from = at + marker.size();
        const std::size_t end = output.find("[case ", from);
        c.output = output.substr(from, end == std::string::npos ? end : end - from);
      }
      cases[n] = std::move(c);
    }
    if (done.done || done.cases.empty()) break;
    first = done.cases.rbegin()->first + 1;
  }

  std::map<std::string, int> outcomes;
  for (const auto& [n, c] : cases) {
    SCOPED_TRACE(std::string(kind.name) + " case " + std::to_string(n) + " (failure in \"" +
                 c.hit_step + "\")");
    if (!c.ended) {
      ++outcomes["stopped the process"];
      EXPECT_THAT(c.output, ::testing::HasSubstr("injected failure at"));
    } else if (!c.hit) {
      ++outcomes["ran without meeting it"];
      EXPECT_FALSE(c.stop) << "an error without a failure: " << c.stop->step << ": "
                           << c.stop->error;
    } else if (c.stop) {
      ++outcomes["error returned"];
      EXPECT_THAT(c.stop->error, ::testing::HasSubstr("injected failure at")) << c.stop->step;
    } else if (c.hit_step == "closing the keyspace" ||
               c.hit_step == "closing the reopened keyspace") {
      // The journal's last sync, whose failure a closing keyspace has nobody to tell.
      ++outcomes["ignored at close"];
    } else {
      ++outcomes["taken in stride"];
      EXPECT_THAT(c.output, ::testing::HasSubstr("injected failure at"))
          << "a failure nobody heard of";
    }
    check_data(case_folder(root.path(), kind, n), c);
  }
  std::string summary;
  for (const auto& [outcome, count] : outcomes) {
    summary += ", " + std::to_string(count) + " " + outcome;
  }
  std::printf("fault table, %s: %zu cases%s (%lld ms)\n", kind.name, cases.size(), summary.c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultTable, ::testing::ValuesIn(KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tundle::fault_table_test
