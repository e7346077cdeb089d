#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sedgeline/coding.h"
#include "sedgeline/config.h"
#include "tundle/error.h"

namespace tundle::partition::options {

using sedgeline::CompressionType;
using sedgeline::config::TreeType;

struct Leveled {
  std::uint8_t l0_threshold = 4;
  std::uint8_t level_ratio = 8;
  std::uint32_t target_size = 64 * 1024 * 1024;
  friend bool operator==(const Leveled&, const Leveled&) = default;
};

struct Tiered {
  std::uint8_t level_ratio = 8;
  std::uint32_t base_size = 64 * 1024 * 1024;
  friend bool operator==(const Tiered&, const Tiered&) = default;
};

// First in, first out: the oldest data goes once the tree holds more than `limit` bytes (or
// once it is older than the time to live).
struct Fifo {
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> ttl_seconds;
  friend bool operator==(const Fifo&, const Fifo&) = default;
};

// Tags 0, 1 and 2 in the stored record, in this order.
using CompactionStrategy = std::variant<Leveled, Tiered, Fifo>;

// The value log settings of a key-value separated tree; 14 bytes when stored.
struct KvSeparationOptions {
  CompressionType compression = CompressionType::None;
  std::uint64_t file_target_size = 64ull * 1024 * 1024;
  std::uint32_t separation_threshold = 4096;
  friend bool operator==(const KvSeparationOptions&, const KvSeparationOptions&) = default;

  void encode_into(sedgeline::coding::ByteWriter& w) const;
  static sedgeline::coding::DecodeResult<KvSeparationOptions> decode_from(
      sedgeline::coding::ByteReader& r);
};

// How a partition is created; stored once in its "config" file and read back at every open.
struct CreateOptions {
  std::uint8_t level_count = 7;
  TreeType tree_type = TreeType::Standard;
  std::uint32_t max_memtable_size = 16 * 1024 * 1024;
  std::uint32_t data_block_size = 4096;
  std::uint32_t index_block_size = 4096;
  CompressionType compression = CompressionType::Lz4;
  bool manual_journal_persist = false;
  std::int8_t bloom_bits_per_key = 10;
  CompactionStrategy compaction_strategy = Leveled{};
  std::optional<KvSeparationOptions> kv_separation;
  friend bool operator==(const CreateOptions&, const CreateOptions&) = default;

  // The partition "config" record: "TND", 3, the fields (integers big-endian), then the XXH3-64
  // of every byte before it (u64).
  void encode_into(sedgeline::coding::ByteWriter& w) const;
  // The header ("TND" with 2 or 3) and the fields, nothing after them. Refuses what the writer
  // never produces instead of stopping the process on it later.
  static sedgeline::coding::DecodeResult<CreateOptions> decode_from(
      sedgeline::coding::ByteReader& r);

 private:
  void encode_fields(sedgeline::coding::ByteWriter& w) const;
};

// Version 2 records, written by earlier builds, carry no checksum: one changed bit could set a
// table's size limit to 0 and have compaction empty it. They are still read, and marked.
inline constexpr std::uint8_t UNCHECKED_VERSION = 2;
inline constexpr std::uint8_t CHECKED_VERSION = 3;

struct StoredOptions {
  CreateOptions options;
  bool checked = false;  // the record carried a checksum, and it matched
};

// The record of a whole "config" file. A current record is checked before any of its fields is
// looked at: Storage(InvalidChecksum) when the checksum fails, Decode(InvalidHeader(
// "PartitionCreateOptions")) when anything but the checksum follows its fields. An unchecked one
// is read as earlier builds wrote it, its fields and nothing after them: anything after them is
// Decode(InvalidHeader("PartitionCreateOptions")) too (a current record whose version byte
// changed would otherwise be read without its checksum).
Result<StoredOptions> decode_record(std::string_view bytes);

}  // namespace tundle::partition::options
