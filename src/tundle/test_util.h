#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sedgeline/testing.h"
#include "tundle/journal/writer.h"
#include "tundle/tundle.h"

// Helpers shared by the tests of this library.
namespace tundle::testing {

// A keyspace configuration for tests: no background flushing or compaction threads unless asked.
inline config::Config test_config(const std::filesystem::path& path) {
  return config::Config(path).flush_workers(0).compaction_workers(0);
}

// Options of a partition over a blob tree: values of `threshold` bytes and more move to its value
// log, in files of up to 1 MiB.
inline partition::options::CreateOptions blob_options(
    std::uint32_t threshold,
    sedgeline::CompressionType compression = sedgeline::CompressionType::None) {
  partition::options::CreateOptions o;
  o.tree_type = partition::options::TreeType::Blob;
  o.kv_separation = partition::options::KvSeparationOptions{compression, 1 << 20, threshold};
  return o;
}

template <class T>
T unwrap(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Waits until `done()` holds, looking every millisecond, for at most `limit` (far beyond what a
// test needs); whether it holds.
template <class F>
bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether `text` holds each of `parts`, one after the other in this order (an error's message:
// what failed, then where, then why).
inline ::testing::AssertionResult holds_in_order(std::string_view text,
                                                 const std::vector<std::string>& parts) {
  std::string_view rest = text;
  for (const std::string& part : parts) {
    const std::size_t at = rest.find(part);
    if (at == std::string_view::npos) {
      return ::testing::AssertionFailure() << "no \"" << part << "\" where expected in " << text;
    }
    rest.remove_prefix(at + part.size());
  }
  return ::testing::AssertionSuccess();
}

inline std::optional<std::string> get_string(const tx::read_tx::ReadTransaction& tx,
                                             const tx::partition::TransactionalPartitionHandle& p,
                                             std::string_view key) {
  auto v = unwrap(tx.get(p, key));
  if (!v) return std::nullopt;
  return std::string(v->view());
}

// A journal file kept in memory. From the `fail_at`-th write on (counting from 0), a write puts
// only its first `partial` bytes in place and fails; `truncate` fails when `fail_truncate` is set.
class MemoryFile : public fsio::WriteFile {
 public:
  explicit MemoryFile(std::string& bytes) : bytes_(bytes) {}
  int fail_at = -1;
  std::size_t partial = 0;
  bool fail_truncate = false;
  std::atomic<bool> fail_sync = false;
  int writes = 0;

  fsio::IoResult<void> append(std::string_view b) override { return write_at(bytes_.size(), b); }
  fsio::IoResult<void> write_at(std::uint64_t offset, std::string_view b) override {
    bool fail = fail_at >= 0 && writes++ >= fail_at;
    if (fail) b = b.substr(0, std::min(partial, b.size()));
    if (bytes_.size() < offset + b.size()) bytes_.resize(offset + b.size());
    bytes_.replace(offset, b.size(), b);
    if (fail) return std::unexpected(sedgeline::IoError::from_errno(EIO, "injected"));
    return {};
  }
  fsio::IoResult<void> truncate(std::uint64_t length) override {
    if (fail_truncate) return std::unexpected(sedgeline::IoError::from_errno(EIO, "injected"));
    bytes_.resize(length);
    return {};
  }
  fsio::IoResult<void> sync(fsio::SyncMode) override {
    if (fail_sync) return std::unexpected(sedgeline::IoError::from_errno(EIO, "injected"));
    ++syncs;
    return {};
  }
  fsio::IoResult<bool> preallocate(std::uint64_t, std::uint64_t) override { return false; }
  fsio::IoResult<std::uint64_t> size() override { return bytes_.size(); }
  fsio::IoResult<void> close() override { return {}; }
  std::atomic<int> syncs = 0;

 private:
  std::string& bytes_;
};

}  // namespace tundle::testing
