#include "sedgeline/segment/meta.h"

#include <chrono>

#include "sedgeline/key.h"
#include "sedgeline/segment/block.h"

namespace sedgeline::segment::meta {

using coding::DecodeError;

namespace {

// What a writer never produces: it writes a segment only once it holds an entry; each data block
// holds at least one entry and each index block at least one handle; no count exceeds the entries
// it counts. A reader trusts the seqno range and the key range to skip the segment: a lowest seqno
// above the highest, or a reversed range, would hide every entry without an error.
bool consistent(const Metadata& m) {
  return m.item_count > 0 && m.key_count > 0 && m.key_count <= m.item_count &&
         m.tombstone_count <= m.item_count && m.range_tombstone_count == 0 &&
         m.data_block_count > 0 && m.data_block_count <= m.item_count && m.index_block_count > 0 &&
         m.index_block_count <= m.data_block_count && m.seqnos.first <= m.seqnos.second &&
         key::compare_user_keys(m.key_range.min.view(), m.key_range.max.view()) <= 0;
}

}  // namespace

void Metadata::encode_into(coding::ByteWriter& w) const {
  w.magic();
  w.u64(id);
  w.u128(created_at);
  w.u64(item_count);
  w.u64(key_count);
  w.u64(tombstone_count);
  w.u64(range_tombstone_count);
  w.u64(file_size);
  w.u64(uncompressed_size);
  w.u32(data_block_size);
  w.u32(index_block_size);
  w.u32(data_block_count);
  w.u32(index_block_count);
  compression::encode_compression(w, compression);
  w.u8(0);  // table type
  w.u64(seqnos.first);
  w.u64(seqnos.second);
  key_range.encode_into(w);
}

coding::DecodeResult<Metadata> Metadata::decode_from(coding::ByteReader& r) {
  SEDGELINE_TRY(magic_ok, r.magic());
  if (!magic_ok) return std::unexpected(DecodeError::invalid_header("SegmentMetadata"));
  Metadata m;
#define SEDGELINE_FIELD(field, read) \
  {                                  \
    SEDGELINE_TRY(v, read);          \
    m.field = v;                     \
  }
  SEDGELINE_FIELD(id, r.u64());
  SEDGELINE_FIELD(created_at, r.u128());
  SEDGELINE_FIELD(item_count, r.u64());
  SEDGELINE_FIELD(key_count, r.u64());
  SEDGELINE_FIELD(tombstone_count, r.u64());
  SEDGELINE_FIELD(range_tombstone_count, r.u64());
  SEDGELINE_FIELD(file_size, r.u64());
  SEDGELINE_FIELD(uncompressed_size, r.u64());
  SEDGELINE_FIELD(data_block_size, r.u32());
  SEDGELINE_FIELD(index_block_size, r.u32());
  SEDGELINE_FIELD(data_block_count, r.u32());
  SEDGELINE_FIELD(index_block_count, r.u32());
  SEDGELINE_FIELD(compression, compression::decode_compression(r));
#undef SEDGELINE_FIELD
  SEDGELINE_TRY(table_type, r.u8());
  if (table_type != 0) return std::unexpected(DecodeError::invalid_tag("TableType", table_type));
  SEDGELINE_TRY(lo, r.u64());
  SEDGELINE_TRY(hi, r.u64());
  m.seqnos = {lo, hi};
  SEDGELINE_TRY(range, KeyRange::decode_from(r));
  m.key_range = std::move(range);
  if (!consistent(m)) return std::unexpected(DecodeError::invalid_header("SegmentMetadata"));
  return m;
}

unsigned __int128 now_micros() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<unsigned __int128>(secs.count()) * 1000000u +
         static_cast<unsigned __int128>(nanos.count() / 1000);
}

}  // namespace sedgeline::segment::meta
