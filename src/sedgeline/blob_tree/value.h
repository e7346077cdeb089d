#pragma once

#include <cstdint>
#include <variant>

#include "brindle/handle.h"
#include "sedgeline/coding.h"

namespace sedgeline::blob_tree::value {

// A value moved to the value log: where it lies and its length before compression.
struct Indirect {
  brindle::handle::ValueHandle handle;
  std::uint32_t size = 0;
  friend bool operator==(const Indirect&, const Indirect&) = default;
};

// The value of an index tree entry: the user value itself (tag 0: varint length, bytes) or a
// pointer into the value log (tag 1: varints offset, segment id, size; the offset first).
struct MaybeInlineValue {
  std::variant<brindle::Slice, Indirect> kind;

  static MaybeInlineValue inline_value(brindle::Slice v) { return {std::move(v)}; }
  static MaybeInlineValue indirect(brindle::handle::ValueHandle handle, std::uint32_t size) {
    return {Indirect{handle, size}};
  }
  const brindle::Slice* inline_bytes() const { return std::get_if<brindle::Slice>(&kind); }
  const Indirect* indirect_value() const { return std::get_if<Indirect>(&kind); }

  void encode_into(coding::ByteWriter& w) const;
  // Reads one record from the reader's position; what follows it is left unread. An inline
  // value of a reader over a Slice shares that Slice's bytes.
  static coding::DecodeResult<MaybeInlineValue> decode_from(coding::ByteReader& r);

  friend bool operator==(const MaybeInlineValue&, const MaybeInlineValue&) = default;
};

// The inline record of a user value, as a blob tree's memtables hold it.
brindle::Slice encode_inline(std::string_view user_value);

}  // namespace sedgeline::blob_tree::value
