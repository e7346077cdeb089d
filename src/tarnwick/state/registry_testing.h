#pragma once
// For tests of the registry and of the servers over it: a registry in a temporary folder, a writer
// held up where its write begins, what tests of a table with an unreadable data block need: device
// records to fill blocks with, a table's memtable written to its segment file, and a byte of one
// of that file's data blocks changed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/task.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "testkit/files.h"

namespace tarnwick::state::registry_testing {

// Holds the database's write transaction on a thread of its own, from its making to release() (or
// its end), as a writer that is slow to commit would.
class HeldWriteTx {
 public:
  explicit HeldWriteTx(const tundle::tx::keyspace::TransactionalKeyspace& keyspace)
      : holder_([this, &keyspace] {
          auto held = keyspace.write_tx();
          taken_.set_value();
          release_.get_future().wait();
        }) {
    taken_.get_future().wait();
  }
  HeldWriteTx(const HeldWriteTx&) = delete;
  HeldWriteTx& operator=(const HeldWriteTx&) = delete;
  ~HeldWriteTx() { release(); }
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> taken_, release_;
  std::thread holder_;  // last: starts once the promises exist
};

// The database's writes halted (its write buffer over budget, as when its flushes keep failing)
// from start() until release() or the end.
class HaltedWrites {
 public:
  explicit HaltedWrites(const Devices& devices)
      : buffer_(devices.keyspace().inner()->write_buffer_size()) {}
  HaltedWrites(const HaltedWrites&) = delete;
  HaltedWrites& operator=(const HaltedWrites&) = delete;
  ~HaltedWrites() { release(); }
  void start() {
    if (!on_) buffer_.fetch_add(OVER);
    on_ = true;
  }
  void release() {
    if (on_) buffer_.fetch_sub(OVER);
    on_ = false;
  }

 private:
  static constexpr std::uint64_t OVER = std::uint64_t{1} << 40;
  std::atomic<std::uint64_t>& buffer_;
  bool on_ = false;
};

// Starts `write`, a registry operation that writes, and has it meet a halt of the writes where its
// write begins, past whatever look for room it makes before: a thread of the test holds the write
// transaction until the write waits for it, then the writes are halted and the transaction let
// go. The write pauses in the halt until `halt` is released.
template <class T>
rt::JoinHandle<T> start_into_halt(const Devices& devices, HaltedWrites& halt,
                                  rt::awaitable<T> write) {
  HeldWriteTx held(devices.keyspace());
  const std::uint64_t waiting = RegistryTx::record_writers().active;
  rt::JoinHandle<T> task = rt::spawn(std::move(write));
  for (int i = 0; i < 10'000 && RegistryTx::record_writers().active == waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(RegistryTx::record_writers().active, waiting) << "no write waited for the transaction";
  halt.start();
  return task;
}

// The registry of a database in the folder's "db".
inline std::shared_ptr<Devices> open_in(const testkit::TempDir& dir) {
  return Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
}

// Device records 1 to `count`, every third connected, with names long enough that the records
// fill many data blocks; their serials.
inline std::vector<std::uint64_t> put_devices(const Devices& devices, std::uint64_t count) {
  std::vector<std::uint64_t> serials;
  RegistryTx write(devices.keyspace());
  for (std::uint64_t serial = 1; serial <= count; ++serial) {
    DeviceState d;
    d.serial = serial;
    d.name = std::string(60, 'n') + std::to_string(serial);
    d.connected = serial % 3 == 0 ? ConnectionState::Connected : ConnectionState::Disconnected;
    devices.tables().devices.insert(write.tx(), Serial64::from_u64(serial), d);
    serials.push_back(serial);
  }
  std::move(write).commit();
  return serials;
}

// Writes the table's memtable to a segment file of the database in `db` and waits for it; the
// file's path.
template <class K, class V>
std::filesystem::path flush(const std::filesystem::path& db,
                            const accessor::Accessor<K, V>& table) {
  auto rotated = table.partition().inner().rotate_memtable();
  EXPECT_TRUE(rotated && *rotated) << table.name();
  const std::filesystem::path segments = db / "partitions" / table.name() / "segments";
  for (int i = 0; i < 3000; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(segments)) return e.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no segment of " << table.name();
  return {};
}

// Flips a byte in the payload of the segment's data block number `n` (from 0), found through the
// blocks' stored lengths; the block's offset.
inline std::uint64_t damage_block(const std::filesystem::path& segment, int n) {
  std::string bytes = testkit::read_all(segment);
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    std::uint32_t length = 0;
    for (int b = 22; b < 26; ++b) length = (length << 8) | static_cast<std::uint8_t>(bytes[at + b]);
    at += 30 + length;
    EXPECT_LT(at + 40, bytes.size());
    EXPECT_EQ(bytes.compare(at, 4, std::string("LSM\x02", 4)), 0) << "block " << i + 1;
  }
  bytes[at + 40] ^= 0x40;
  testkit::write_file(segment, bytes);
  return at;
}

}  // namespace tarnwick::state::registry_testing
