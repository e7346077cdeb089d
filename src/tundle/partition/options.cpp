/*
 * Encodes a partition's creation options into the checked record and reads stored records back.
 * decode_record chooses by the version byte: a current record has its checksum compared first, an
 * unchecked one goes straight to its fields. Both then pass through CreateOptions::decode_from and
 * must end where its fields end. Fields are stored by position, without names or lengths, so
 * encode_fields and decode_from have to change together, in the same order and widths.
 */
#include "tundle/partition/options.h"

#include <xxhash.h>

#include <cstring>

#include "sedgeline/segment/block.h"
#include "tundle/version.h"

namespace tundle::partition::options {

namespace {

using sedgeline::coding::DecodeError;
using sedgeline::coding::DecodeResult;
using sedgeline::segment::meta::compression::decode_compression;
using sedgeline::segment::meta::compression::encode_compression;

// Shared by a wrong magic or version, settings out of range and trailing bytes, so the error alone
// does not tell these apart.
std::unexpected<DecodeError> not_options() {
  return std::unexpected(DecodeError::invalid_header("PartitionCreateOptions"));
}

// The values the tree's settings refuse by stopping the process.
bool tree_settings_valid(const CreateOptions& o) {
  // From 1 KiB to 512 KiB, both ends included.
  auto block_ok = [](std::uint32_t b) { return b >= 1024 && b <= 512 * 1024; };
  return o.level_count > 0 && block_ok(o.data_block_size) && block_ok(o.index_block_size) &&
         o.bloom_bits_per_key >= -1;
}

}  // namespace

// Has no header or checksum of its own: the record around it carries both.
void KvSeparationOptions::encode_into(sedgeline::coding::ByteWriter& w) const {
  encode_compression(w, compression);
  w.u64(file_target_size);
  w.u32(separation_threshold);
}

DecodeResult<KvSeparationOptions> KvSeparationOptions::decode_from(
    sedgeline::coding::ByteReader& r) {
  SEDGELINE_TRY(compression, decode_compression(r));
  SEDGELINE_TRY(target, r.u64());
  SEDGELINE_TRY(threshold, r.u32());
  return KvSeparationOptions{compression, target, threshold};
}

void CreateOptions::encode_into(sedgeline::coding::ByteWriter& w) const {
  // Built in a string of its own, so that the hash covers this record alone, whatever `w` already
  // holds.
  std::string record(version::MAGIC, sizeof version::MAGIC);
  record.push_back(static_cast<char>(CHECKED_VERSION));
  sedgeline::coding::ByteWriter fields(record);
  encode_fields(fields);
  w.bytes(record);
  w.u64(XXH3_64bits(record.data(), record.size()));
}

void CreateOptions::encode_fields(sedgeline::coding::ByteWriter& w) const {
  w.u8(level_count);
  w.u8(static_cast<std::uint8_t>(tree_type));
  w.u32(max_memtable_size);
  w.u32(data_block_size);
  w.u32(index_block_size);
  encode_compression(w, compression);
  w.u8(manual_journal_persist ? 1 : 0);
  w.u8(static_cast<std::uint8_t>(bloom_bits_per_key));
  // The tag is the variant's index, so reordering the alternatives of CompactionStrategy would
  // change what stored records mean.
  w.u8(static_cast<std::uint8_t>(compaction_strategy.index()));
  if (const auto* l = std::get_if<Leveled>(&compaction_strategy)) {
    w.u8(l->l0_threshold);
    w.u8(l->level_ratio);
    w.u32(l->target_size);
  } else if (const auto* t = std::get_if<Tiered>(&compaction_strategy)) {
    w.u8(t->level_ratio);
    w.u32(t->base_size);
  } else {
    const auto& f = std::get<Fifo>(compaction_strategy);
    w.u64(f.limit);
    // The flag tells the reader whether eight more bytes follow: with its tag, a Fifo takes 10
    // bytes without a time to live and 18 with one.
    w.u8(f.ttl_seconds ? 1 : 0);
    if (f.ttl_seconds) w.u64(*f.ttl_seconds);
  }
  w.u8(kv_separation ? 1 : 0);
  if (kv_separation) kv_separation->encode_into(w);
}

// Accepts both versions and compares no checksum; that is decode_record's part. Bytes may remain
// in `r` afterwards, and the caller has to decide whether that is an error.
DecodeResult<CreateOptions> CreateOptions::decode_from(sedgeline::coding::ByteReader& r) {
  SEDGELINE_TRY(header, r.bytes(version::HEADER_SIZE));
  const auto format = static_cast<std::uint8_t>(header[3]);
  if (std::memcmp(header.data(), version::MAGIC, sizeof version::MAGIC) != 0 ||
      (format != UNCHECKED_VERSION && format != CHECKED_VERSION)) {
    return not_options();
  }
  CreateOptions o;
  SEDGELINE_TRY(level_count, r.u8());
  o.level_count = level_count;
  SEDGELINE_TRY(tree_type, r.u8());
  if (tree_type > 1) return std::unexpected(DecodeError::invalid_tag("TreeType", tree_type));
  o.tree_type = static_cast<TreeType>(tree_type);
  SEDGELINE_TRY(max_memtable_size, r.u32());
  o.max_memtable_size = max_memtable_size;
  SEDGELINE_TRY(data_block_size, r.u32());
  o.data_block_size = data_block_size;
  SEDGELINE_TRY(index_block_size, r.u32());
  o.index_block_size = index_block_size;
  SEDGELINE_TRY(compression, decode_compression(r));
  o.compression = compression;
  SEDGELINE_TRY(manual, r.u8());
  if (manual > 1) return std::unexpected(DecodeError::invalid_tag("ManualJournalPersist", manual));
  o.manual_journal_persist = manual == 1;
  SEDGELINE_TRY(bloom, r.u8());
  // Back to signed: a stored 0xFF is -1, the lowest value tree_settings_valid accepts, and 0xFE is
  // -2, which it refuses.
  o.bloom_bits_per_key = static_cast<std::int8_t>(bloom);
  SEDGELINE_TRY(strategy, r.u8());
  switch (strategy) {
    case 0: {
      SEDGELINE_TRY(l0_threshold, r.u8());
      SEDGELINE_TRY(level_ratio, r.u8());
      SEDGELINE_TRY(target_size, r.u32());
      o.compaction_strategy = Leveled{l0_threshold, level_ratio, target_size};
      break;
    }
    case 1: {
      SEDGELINE_TRY(level_ratio, r.u8());
      SEDGELINE_TRY(base_size, r.u32());
      o.compaction_strategy = Tiered{level_ratio, base_size};
      break;
    }
    case 2: {
      SEDGELINE_TRY(limit, r.u64());
      SEDGELINE_TRY(has_ttl, r.u8());
      if (has_ttl > 1) return std::unexpected(DecodeError::invalid_tag("TtlSeconds", has_ttl));
      Fifo fifo{limit, std::nullopt};
      if (has_ttl == 1) {
        SEDGELINE_TRY(ttl, r.u64());
        fifo.ttl_seconds = ttl;
      }
      o.compaction_strategy = fifo;
      break;
    }
    default:
      return std::unexpected(DecodeError::invalid_tag("CompactionStrategy", strategy));
  }
  SEDGELINE_TRY(has_kv, r.u8());
  if (has_kv > 1) return std::unexpected(DecodeError::invalid_tag("KvSeparationOptions", has_kv));
  if (has_kv == 1) {
    SEDGELINE_TRY(kv, KvSeparationOptions::decode_from(r));
    o.kv_separation = kv;
  }
  // The single fields parsed, but their values can still be out of range, such as a level count of
  // 0.
  if (!tree_settings_valid(o)) return not_options();
  return o;
}

Result<StoredOptions> decode_record(std::string_view bytes) {
  using sedgeline::coding::ByteReader;
  // The size is tested first, so that bytes[3] exists when it is read. Files too short for a
  // header, and those with an unknown version, take the unchecked path and are refused by
  // decode_from.
  const bool checked =
      bytes.size() >= version::HEADER_SIZE && bytes[3] == static_cast<char>(CHECKED_VERSION);
  if (!checked) {
    // Earlier builds wrote exactly the fields. Bytes after them would be a current record whose
    // version byte changed, its checksum taken for trailing bytes and never checked.
    ByteReader r(bytes);
    TUNDLE_TRY(options, CreateOptions::decode_from(r));
    if (r.remaining() != 0) return not_options();
    return StoredOptions{std::move(options), false};
  }
  // Without this, the subtraction below could wrap around on a short file.
  if (bytes.size() < version::HEADER_SIZE + sizeof(std::uint64_t)) {
    return std::unexpected(DecodeError::eof());
  }
  // In a file of 41 bytes the record is the first 33 and the checksum the last 8. The version byte
  // is among those hashed.
  const std::string_view record = bytes.substr(0, bytes.size() - sizeof(std::uint64_t));
  ByteReader tail(bytes.substr(record.size()));
  TUNDLE_TRY(stored, tail.u64());
  const std::uint64_t computed = XXH3_64bits(record.data(), record.size());
  if (stored != computed) {
    return std::unexpected(sedgeline::error::Error::invalid_checksum(
        sedgeline::Checksum{stored}, sedgeline::Checksum{computed}));
  }
  ByteReader r(record);
  TUNDLE_TRY(options, CreateOptions::decode_from(r));
  // A matching checksum shows that the bytes are as written, not that decode_from knows all of
  // them: a record with additional fields ends up here.
  if (r.remaining() != 0) return not_options();
  return StoredOptions{std::move(options), true};
}

}  // namespace tundle::partition::options
