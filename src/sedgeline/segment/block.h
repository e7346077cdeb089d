#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brindle/slice/slice_arc.h"
#include "sedgeline/coding.h"
#include "sedgeline/segment/block_index/block_handle.h"
#include "sedgeline/value.h"

namespace sedgeline::segment {

// u64 file offset of a block's header.
using BlockOffset = std::uint64_t;

namespace meta::compression {
void encode_compression(coding::ByteWriter& w, CompressionType c);
coding::DecodeResult<CompressionType> decode_compression(coding::ByteReader& r);
}  // namespace meta::compression

namespace block {

inline constexpr std::size_t HEADER_SIZE = 30;

namespace header {
struct Header {
  CompressionType compression = CompressionType::None;
  std::uint64_t checksum = 0;
  std::uint64_t previous_block_offset = 0;
  std::uint32_t data_length = 0;
  std::uint32_t uncompressed_length = 0;

  void encode_into(coding::ByteWriter& w) const;
  static coding::DecodeResult<Header> decode_from(coding::ByteReader& r);
  friend bool operator==(const Header&, const Header&) = default;
};
}  // namespace header
using header::Header;

// Item codecs of the two block kinds.
void encode_item(coding::ByteWriter& w, const InternalValue& v);
void encode_item(coding::ByteWriter& w, const block_index::block_handle::KeyedBlockHandle& h);
std::uint32_t item_size(const InternalValue& v);
std::uint32_t item_size(const block_index::block_handle::KeyedBlockHandle& h);

// A decoded block: its header and its items, immutable and shared once built.
template <class T>
struct Block {
  Header header;
  std::vector<T> items;
};
using IndexBlock = Block<block_index::block_handle::KeyedBlockHandle>;

// A decoded data block: its header, its uncompressed payload and where each entry lies in it.
// An entry is built when it is asked for and shares the payload's bytes; so loading a block
// costs no allocation per entry, and dropping it no release per entry. Immutable and shared
// once built.
//
// A block can also be held without its entry table (see open_data_block): its payload checked
// and decompressed, for readers that decode entries one at a time (a point read, a walk from the
// front). size, key, seqno, item and lower_bound need the table.
class DataBlock {
 public:
  Header header;

  // Blocks are never empty (decoding refuses them): only a block held without its table has no
  // entries in it.
  bool tabled() const { return !entries_.empty(); }
  // This block's entries with their table, decoded from the payload; an error for an entry that
  // does not decode.
  Result<std::shared_ptr<const DataBlock>> decode_table() const {
    return decode_payload(header, payload_);
  }

  std::size_t size() const { return entries_.size(); }
  std::string_view key(std::size_t i) const {
    const Entry& e = entries_[i];
    return {payload_.data() + e.key_offset, e.key_length};
  }
  SeqNo seqno(std::size_t i) const { return entries_[i].seqno; }
  InternalValue item(std::size_t i) const;

  // The index of the first entry not below (key, seqno) in internal key order.
  std::size_t lower_bound(std::string_view key, SeqNo seqno) const;

 private:
  friend Result<std::shared_ptr<const DataBlock>> decode_data_block(const Header& header,
                                                                    brindle::Slice stored);
  friend Result<std::shared_ptr<const DataBlock>> open_data_block(const Header& header,
                                                                  brindle::Slice stored);
  friend class ForwardCursor;
  struct Entry {
    SeqNo seqno;
    std::uint32_t key_offset;
    std::uint32_t value_offset;
    std::uint32_t value_length;
    std::uint16_t key_length;
    ValueType type;
  };
  // The entry at the reader's position, which is within `payload`.
  static coding::DecodeResult<Entry> decode_entry(coding::ByteReader& r);
  // The entry at `position` of `payload` when its varints are short and its bytes all there,
  // moving `position` past it: the common case, read without the checks of decode_entry. False
  // (with nothing changed) for anything else, which decode_entry then reads, errors included.
  static bool decode_short_entry(std::string_view payload, std::size_t& position, Entry& e);
  // The entry at `position` of `payload` into `e`, moving `position` past it: the short form
  // when it applies, else decode_entry. On an error neither changes.
  static coding::DecodeResult<void> read_entry(std::string_view payload, std::size_t& position,
                                               Entry& e);
  // The entry's item, its slices made by `payload` (a Slice, or a SliceIssuer given how many
  // counts the walk may still ask for).
  template <class Payload, class... More>
  static InternalValue item_of(Payload& payload, const Entry& e, More... more);
  // The block of a verified, uncompressed payload.
  static Result<std::shared_ptr<const DataBlock>> decode_payload(const Header& header,
                                                                 brindle::Slice payload);

  brindle::Slice payload_;
  std::vector<Entry> entries_;
};

// A data block's entries decoded one at a time from the front, without an entry table: a walk
// that stops early, or passes through on its way, decodes no more than it takes, and opening one
// allocates nothing for a plain block. Entries share the payload's bytes.
class ForwardCursor {
 public:
  // Verifies and decompresses like decode_data_block, and decodes no entry yet.
  static Result<ForwardCursor> open(const Header& header, brindle::Slice stored);
  // Over the payload of a loaded block, with or without its table.
  static Result<ForwardCursor> over(const DataBlock& block);

  const Header& header() const { return header_; }
  // Whether every entry has been decoded.
  bool done() const { return index_ == count_; }
  // How many entries have been decoded: the index of the current one plus one.
  std::size_t index() const { return index_; }
  // Decodes the next entry, which becomes the current one. On an error the cursor stays where it
  // was. Not to be called when done.
  Result<void> advance();

  // The current entry.
  std::string_view key() const {
    return {payload_.slice().data() + current_.key_offset, current_.key_length};
  }
  SeqNo seqno() const { return current_.seqno; }
  InternalValue item();
  // The current entry, for a caller that takes no other from this block.
  InternalValue only_item() const;

  // The whole block, for a walk that turns round in it.
  Result<std::shared_ptr<const DataBlock>> decode_whole() const {
    return DataBlock::decode_payload(header_, payload_.slice());
  }

  // The first entry not below (key, seqno) in internal key order from the cursor's position on,
  // or nullopt when all are below.
  Result<std::optional<InternalValue>> find(std::string_view key, SeqNo seqno);

 private:
  // Over a verified, uncompressed payload.
  static Result<ForwardCursor> start(const Header& header, brindle::Slice payload);

  Header header_;
  // Items of one block share its payload: the counts for a walk's items are taken in one step.
  brindle::SliceIssuer payload_;
  std::size_t position_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t index_ = 0;
  DataBlock::Entry current_{};
};

// Builds the stored form of a block: (header, stored payload). An Lz4 block whose payload
// cannot be compressed is stored uncompressed, with its header saying so.
template <class T>
std::pair<Header, std::string> to_bytes_compressed(std::span<const T> items,
                                                   std::uint64_t previous_block_offset,
                                                   CompressionType compression);

// Decodes the stored payload of a block whose header is known: verifies the checksum,
// decompresses and decodes every item. Items share the payload's bytes.
Result<std::shared_ptr<const DataBlock>> decode_data_block(const Header& header,
                                                           brindle::Slice stored);
// Verifies and decompresses like decode_data_block, and builds no entry table: a block for the
// readers that decode entries one at a time, which a later walk that needs the table decodes
// whole (DataBlock::decode_table). Entries that do not decode are errors when they are read.
Result<std::shared_ptr<const DataBlock>> open_data_block(const Header& header,
                                                         brindle::Slice stored);
Result<std::shared_ptr<const IndexBlock>> decode_index_block(const Header& header,
                                                             brindle::Slice stored);

// The first entry not below (key, seqno) in internal key order of a data block's stored payload,
// or nullopt when all are below. Verifies and decompresses like decode_data_block, but decodes
// the entries only up to the one found: a point read in a block it does not keep pays for half a
// block on average. The entry shares the payload's bytes.
Result<std::optional<InternalValue>> find_in_data_block(const Header& header, brindle::Slice stored,
                                                        std::string_view key, SeqNo seqno);

// Reads a whole block (header and payload) from the start of `bytes`, which is the region the
// block must lie in.
Result<std::shared_ptr<const DataBlock>> parse_data_block(std::string_view bytes);
Result<std::shared_ptr<const IndexBlock>> parse_index_block(std::string_view bytes);

}  // namespace block
}  // namespace sedgeline::segment
