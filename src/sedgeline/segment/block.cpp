/*
 * Writes and reads the blocks of a segment: a header, then a payload made of a 32-bit item count
 * and the items. to_bytes_compressed encodes, compresses and hashes. On the way back the stored
 * bytes are checked against the header's checksum, decompressed if needed, and their count is
 * tested before items are read. Data blocks can be decoded into a table of entry offsets, or
 * walked entry by entry with ForwardCursor; index blocks are decoded in full.
 */
#include "sedgeline/segment/block.h"

#include <xxhash.h>

#include <tuple>

#include "sedgeline/lz4.h"

namespace sedgeline::segment {

using block_index::block_handle::KeyedBlockHandle;
using coding::ByteReader;
using coding::ByteWriter;
using coding::DecodeError;

namespace meta::compression {

void encode_compression(ByteWriter& w, CompressionType c) {
  w.u8(static_cast<std::uint8_t>(c));
  w.u8(0);
}

// Both bytes are read before either is judged, so a field cut short fails as a read and not as a
// bad tag.
coding::DecodeResult<CompressionType> decode_compression(ByteReader& r) {
  SEDGELINE_TRY(tag, r.u8());
  SEDGELINE_TRY(zero, r.u8());
  if (tag > 1) return std::unexpected(DecodeError::invalid_tag("CompressionType", tag));
  // The second byte is always 0; anything else is a damaged field.
  if (zero != 0) return std::unexpected(DecodeError::invalid_tag("CompressionType", zero));
  return static_cast<CompressionType>(tag);
}

}  // namespace meta::compression

namespace block {

// The field order must match decode_from. After the magic come 2 + 8 + 8 + 4 + 4 = 26 bytes.
void header::Header::encode_into(ByteWriter& w) const {
  w.magic();
  meta::compression::encode_compression(w, compression);
  w.u64(checksum);
  w.u64(previous_block_offset);
  w.u32(data_length);
  w.u32(uncompressed_length);
}

// This checks the form of the header only; the checksum is compared in plain_payload, once the
// stored bytes are at hand.
coding::DecodeResult<Header> header::Header::decode_from(ByteReader& r) {
  SEDGELINE_TRY(magic_ok, r.magic());
  if (!magic_ok) return std::unexpected(DecodeError::invalid_header("Block"));
  Header h;
  SEDGELINE_TRY(compression, meta::compression::decode_compression(r));
  SEDGELINE_TRY(checksum, r.u64());
  SEDGELINE_TRY(previous, r.u64());
  SEDGELINE_TRY(data_length, r.u32());
  SEDGELINE_TRY(uncompressed_length, r.u32());
  h.compression = compression;
  h.checksum = checksum;
  h.previous_block_offset = previous;
  h.data_length = data_length;
  h.uncompressed_length = uncompressed_length;
  return h;
}

// Key "ab" at seqno 5 with value "xyz" takes 9 bytes: seqno, type, key length, 2 key bytes, value
// length, 3 value bytes. Other types end after the key, without even a zero length, so a reader
// must look at the type before it expects a value.
void encode_item(ByteWriter& w, const InternalValue& v) {
  w.varint(v.key.seqno);
  w.u8(static_cast<std::uint8_t>(v.key.value_type));
  w.varint(v.key.user_key.size());
  w.bytes(v.key.user_key.view());
  if (v.key.value_type == ValueType::Value) {
    w.varint(v.value.size());
    w.bytes(v.value.view());
  }
}

void encode_item(ByteWriter& w, const KeyedBlockHandle& h) {
  w.varint(h.offset);
  w.varint(h.end_key.size());
  w.bytes(h.end_key.view());
}

// A size for accounting, not the encoded length: the same "ab" with "xyz" counts as 2 + 3 + 9 =
// 14, while encode_item writes 9 bytes at seqno 5.
std::uint32_t item_size(const InternalValue& v) {
  return static_cast<std::uint32_t>(v.key.user_key.size() + v.value.size() + 9);
}

std::uint32_t item_size(const KeyedBlockHandle& h) {
  return static_cast<std::uint32_t>(h.end_key.size() + 8);
}

// Returns the header and payload separately; the caller writes them. The header describes the
// payload as it is stored, except for uncompressed_length, which is the sum of the item sizes and
// not the length of the plain payload.
template <class T>
std::pair<Header, std::string> to_bytes_compressed(std::span<const T> items,
                                                   std::uint64_t previous_block_offset,
                                                   CompressionType compression) {
  std::string payload;
  payload.reserve(65535);
  ByteWriter w(payload);
  w.u32(static_cast<std::uint32_t>(items.size()));
  std::uint32_t uncompressed = 0;
  for (const T& item : items) {
    encode_item(w, item);
    uncompressed += item_size(item);
  }

  if (compression == CompressionType::Lz4) {
    // A payload that LZ4 cannot take is stored as it is, and its header says so.
    if (auto stored = lz4::compress_prefixed(payload)) {
      payload = std::move(*stored);
    } else {
      compression = CompressionType::None;
    }
  }

  Header h;
  h.compression = compression;
  // The hash is taken after compression, because readers verify the stored bytes before they
  // decompress them.
  h.checksum = XXH3_64bits(payload.data(), payload.size());
  h.previous_block_offset = previous_block_offset;
  h.data_length = static_cast<std::uint32_t>(payload.size());
  h.uncompressed_length = uncompressed;
  return {h, std::move(payload)};
}

// The template is defined in this source file, so other files can link only against the types
// instantiated here.
template std::pair<Header, std::string> to_bytes_compressed<InternalValue>(
    std::span<const InternalValue>, std::uint64_t, CompressionType);
template std::pair<Header, std::string> to_bytes_compressed<KeyedBlockHandle>(
    std::span<const KeyedBlockHandle>, std::uint64_t, CompressionType);

namespace {

// Turns stored bytes into the plain payload. The checksum comes first, so damaged bytes are
// reported as such and do not reach the decompressor.
Result<brindle::Slice> plain_payload(const Header& header, brindle::Slice stored) {
  std::uint64_t got = XXH3_64bits(stored.data(), stored.size());
  if (got != header.checksum) {
    return std::unexpected(
        error::Error::invalid_checksum(Checksum{header.checksum}, Checksum{got}));
  }
  if (header.compression == CompressionType::None) return stored;

  auto plain = lz4::decompress_prefixed(stored, UINT32_MAX);
  if (!plain) return std::unexpected(error::Error::decompress(CompressionType::Lz4));
  return std::move(*plain);
}

coding::DecodeResult<KeyedBlockHandle> decode_index_item(ByteReader& r) {
  SEDGELINE_TRY(offset, r.varint());
  SEDGELINE_TRY(key_len, r.varint(16));
  SEDGELINE_TRY(key, r.slice(key_len));
  return KeyedBlockHandle{offset, std::move(key)};
}

// The entry count of a payload. Writers never cut an empty block, and readers rely on every
// block holding an item. Every item takes at least min_item_size bytes: a count beyond that is
// damage, and must not size an allocation.
Result<std::uint32_t> item_count(ByteReader& r, std::size_t min_item_size) {
  SEDGELINE_TRY(count, r.u32());
  if (count == 0) return std::unexpected(DecodeError::invalid_header("Block"));
  // The product is taken in 64 bits so that a large count cannot wrap. With 100 bytes left and 3
  // per item, a count of 1000 needs 3000 and is refused.
  if (static_cast<std::uint64_t>(count) * min_item_size > r.remaining()) {
    return std::unexpected(DecodeError::eof());
  }
  return count;
}

// Decodes every item up front; the first one that fails gives up the whole block.
template <class T, class DecodeItem>
Result<std::shared_ptr<const Block<T>>> decode_block(const Header& header, brindle::Slice stored,
                                                     std::size_t min_item_size,
                                                     DecodeItem decode_item) {
  SEDGELINE_TRY(payload, plain_payload(header, std::move(stored)));
  ByteReader r(payload);
  SEDGELINE_TRY(count, item_count(r, min_item_size));
  auto block = std::make_shared<Block<T>>();
  block->header = header;
  block->items.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    SEDGELINE_TRY(item, decode_item(r));
    block->items.push_back(std::move(item));
  }
  return std::shared_ptr<const Block<T>>(std::move(block));
}

// Expects the payload directly behind the header and cuts it by the header's data_length.
template <class T, class Decode>
Result<std::shared_ptr<const Block<T>>> parse_block(std::string_view bytes, Decode decode) {
  ByteReader r(bytes);
  SEDGELINE_TRY(header, Header::decode_from(r));
  SEDGELINE_TRY(stored, r.slice(header.data_length));
  return decode(header, std::move(stored));
}

}  // namespace

// Builds an entry from the offsets in e. Key and value are cut in one call when there is a value;
// otherwise the value stays empty. The extra arguments go to the payload type as they are:
// ForwardCursor::item uses them to announce how many slices may follow.
template <class Payload, class... More>
InternalValue DataBlock::item_of(Payload& payload, const Entry& e, More... more) {
  InternalValue v;
  v.key.seqno = e.seqno;
  v.key.value_type = e.type;
  if (e.type == ValueType::Value) {
    std::tie(v.key.user_key, v.value) =
        payload.sub_pair(e.key_offset, e.key_length, e.value_offset, e.value_length, more...);
  } else {
    v.key.user_key = payload.sub(e.key_offset, e.key_length, more...);
  }
  return v;
}

InternalValue DataBlock::item(std::size_t i) const { return item_of(payload_, entries_[i]); }

namespace {
// A varint of at most four bytes at p, which has four bytes behind it; false for a longer one.
// Four bytes carry 28 bits: within the limits of every field of an entry.
inline bool short_varint(const unsigned char*& p, std::uint32_t& v) {
  std::uint32_t x = 0;
  // Seven bits a byte, lowest first: ac 02 gives 44 + (2 << 7) = 300 and moves p by two. On
  // failure p and v are left as they were.
  for (int i = 0; i < 4; ++i) {
    x |= static_cast<std::uint32_t>(p[i] & 0x7f) << (7 * i);
    if (p[i] < 0x80) {
      p += i + 1;
      v = x;
      return true;
    }
  }
  return false;
}
}  // namespace

// The fast path for entries with small fields. False does not mean damage: the entry may have a
// longer varint or lie too near the end of the payload. Position and e are then unchanged, so
// read_entry can start over with the full decoder, which also names the error.
bool DataBlock::decode_short_entry(std::string_view payload, std::size_t& position, Entry& e) {
  const auto* base = reinterpret_cast<const unsigned char*>(payload.data());
  const auto* p = base + position;
  const auto* end = base + payload.size();
  std::uint32_t seqno, key_len, value_len = 0;
  // seqno (up to 4), type (1), key length (up to 4)
  if (end - p < 9 || !short_varint(p, seqno) || *p > 2) return false;
  auto type = static_cast<ValueType>(*p++);
  // Four varint bytes can hold more than the 16 bits that key_length has room for.
  if (!short_varint(p, key_len) || key_len > 0xFFFF) return false;
  std::uint32_t key_offset = static_cast<std::uint32_t>(p - base);
  if (static_cast<std::size_t>(end - p) < key_len) return false;
  p += key_len;
  std::uint32_t value_offset = 0;
  if (type == ValueType::Value) {
    // The opening check for 9 bytes covers the fields before the key only, so the room for the
    // value length is tested anew.
    if (end - p < 4 || !short_varint(p, value_len)) return false;
    value_offset = static_cast<std::uint32_t>(p - base);
    if (static_cast<std::size_t>(end - p) < value_len) return false;
    p += value_len;
  }
  // Nothing is written to e before every check has passed.
  e.seqno = seqno;
  e.key_offset = key_offset;
  e.value_offset = value_offset;
  e.value_length = value_len;
  e.key_length = static_cast<std::uint16_t>(key_len);
  e.type = type;
  position = static_cast<std::size_t>(p - base);
  return true;
}

coding::DecodeResult<void> DataBlock::read_entry(std::string_view payload, std::size_t& position,
                                                 Entry& e) {
  if (decode_short_entry(payload, position, e)) return {};
  ByteReader r(payload, position);
  SEDGELINE_TRY(decoded, decode_entry(r));
  e = decoded;
  position = r.position();
  return {};
}

// Offsets are positions of the reader, so it must run over the whole payload and not over a part
// of it. Entries without a value keep the zeros set at the start.
coding::DecodeResult<DataBlock::Entry> DataBlock::decode_entry(ByteReader& r) {
  Entry e{};
  SEDGELINE_TRY(seqno, r.varint());
  SEDGELINE_TRY(type, r.u8());
  if (type > 2) return std::unexpected(DecodeError::invalid_tag("ValueType", type));
  SEDGELINE_TRY(key_len, r.varint(16));
  e.seqno = seqno;
  e.type = static_cast<ValueType>(type);
  e.key_offset = static_cast<std::uint32_t>(r.position());
  e.key_length = static_cast<std::uint16_t>(key_len);
  // The bytes themselves are not used; the call steps over the key and fails if the payload ends
  // before it does.
  SEDGELINE_CHECK(r.bytes(key_len));
  if (e.type == ValueType::Value) {
    SEDGELINE_TRY(value_len, r.varint(32));
    e.value_offset = static_cast<std::uint32_t>(r.position());
    e.value_length = static_cast<std::uint32_t>(value_len);
    SEDGELINE_CHECK(r.bytes(value_len));
  }
  return e;
}

// Binary search for the first entry at or after (key, seqno), over entries in internal key order.
// With k:9, k:5, k:2 and a search for (k, 6), the probe at index 1 is not before the target and
// the one at 0 is, so the result is 1. It equals the number of entries when all of them come
// before the target.
std::size_t DataBlock::lower_bound(std::string_view key, SeqNo seqno) const {
  std::size_t lo = 0, n = entries_.size();
  while (n > 0) {
    std::size_t half = n / 2;
    if (key::compare_internal(this->key(lo + half), entries_[lo + half].seqno, key, seqno) < 0) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

Result<std::shared_ptr<const DataBlock>> DataBlock::decode_payload(const Header& header,
                                                                   brindle::Slice payload) {
  ByteReader r(payload.view());
  // The smallest entry takes 3 bytes: one each for seqno, type and the length of an empty key.
  SEDGELINE_TRY(count, item_count(r, 3));
  auto block = std::make_shared<DataBlock>();
  block->header = header;
  block->entries_.reserve(count);
  std::size_t position = r.position();
  for (std::uint32_t i = 0; i < count; ++i) {
    Entry e;
    SEDGELINE_CHECK(read_entry(payload.view(), position, e));
    block->entries_.push_back(e);
  }
  block->payload_ = std::move(payload);
  return std::shared_ptr<const DataBlock>(std::move(block));
}

Result<std::shared_ptr<const DataBlock>> decode_data_block(const Header& header,
                                                           brindle::Slice stored) {
  SEDGELINE_TRY(payload, plain_payload(header, std::move(stored)));
  return DataBlock::decode_payload(header, std::move(payload));
}

// Verifies and decompresses like decode_data_block but leaves the entry table empty, so item and
// lower_bound have nothing to work on; such a block is read through ForwardCursor::over.
Result<std::shared_ptr<const DataBlock>> open_data_block(const Header& header,
                                                         brindle::Slice stored) {
  SEDGELINE_TRY(payload, plain_payload(header, std::move(stored)));
  ByteReader r(payload.view());
  SEDGELINE_CHECK(item_count(r, 3));
  auto block = std::make_shared<DataBlock>();
  block->header = header;
  block->payload_ = std::move(payload);
  return std::shared_ptr<const DataBlock>(std::move(block));
}

Result<ForwardCursor> ForwardCursor::open(const Header& header, brindle::Slice stored) {
  SEDGELINE_TRY(payload, plain_payload(header, std::move(stored)));
  return start(header, std::move(payload));
}

// The block's payload is already verified and plain, so neither step is repeated here.
Result<ForwardCursor> ForwardCursor::over(const DataBlock& block) {
  return start(block.header, block.payload_);
}

// The cursor starts just behind the count, before the first entry: advance must succeed once
// before a key or item is asked for.
Result<ForwardCursor> ForwardCursor::start(const Header& header, brindle::Slice payload) {
  ByteReader r(payload.view());
  SEDGELINE_TRY(count, item_count(r, 3));
  ForwardCursor c;
  c.header_ = header;
  c.payload_ = brindle::SliceIssuer(std::move(payload));
  c.position_ = r.position();
  c.count_ = count;
  return c;
}

// Does not test for the end itself, so callers ask done() first, as find does. index_ counts the
// entries read and grows only after a successful read.
Result<void> ForwardCursor::advance() {
  SEDGELINE_CHECK(DataBlock::read_entry(payload_.slice().view(), position_, current_));
  ++index_;
  return {};
}

// With 10 entries of which 3 are read, 7 remain and up to 14 slices are announced.
InternalValue ForwardCursor::item() {
  // Every later entry may be taken, each with a key and a value.
  return DataBlock::item_of(payload_, current_, 2 * std::size_t{count_ - index_});
}

InternalValue ForwardCursor::only_item() const {
  return DataBlock::item_of(payload_.slice(), current_);
}

// Scans on from the current position and does not go back. The entry found may belong to another
// key: a search for (b, 7) over a:5 and c:1 returns c:1, so the caller has to compare the user
// key. An empty result means that the remaining entries all sort before the target.
Result<std::optional<InternalValue>> ForwardCursor::find(std::string_view key, SeqNo seqno) {
  while (!done()) {
    SEDGELINE_CHECK(advance());
    if (key::compare_internal(this->key(), this->seqno(), key, seqno) >= 0) return only_item();
  }
  return std::nullopt;
}

// Decodes entries only up to the match and builds no table, which suits a single lookup in a block
// that is not kept.
Result<std::optional<InternalValue>> find_in_data_block(const Header& header, brindle::Slice stored,
                                                        std::string_view key, SeqNo seqno) {
  SEDGELINE_TRY(cursor, ForwardCursor::open(header, std::move(stored)));
  return cursor.find(key, seqno);
}

Result<std::shared_ptr<const IndexBlock>> decode_index_block(const Header& header,
                                                             brindle::Slice stored) {
  // An index item takes at least 2 bytes, one for the offset and one for the key length.
  return decode_block<KeyedBlockHandle>(header, std::move(stored), 2, decode_index_item);
}

// Bytes shorter than the header's data_length fail at the slice, before any hashing.
Result<std::shared_ptr<const DataBlock>> parse_data_block(std::string_view bytes) {
  ByteReader r(bytes);
  SEDGELINE_TRY(header, Header::decode_from(r));
  SEDGELINE_TRY(stored, r.slice(header.data_length));
  return decode_data_block(header, std::move(stored));
}

Result<std::shared_ptr<const IndexBlock>> parse_index_block(std::string_view bytes) {
  return parse_block<KeyedBlockHandle>(bytes, decode_index_block);
}

}  // namespace block
}  // namespace sedgeline::segment
