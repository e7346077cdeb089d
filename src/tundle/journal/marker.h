#pragma once

#include <cstdint>
#include <string>

#include "sedgeline/value_type.h"
#include "tundle/batch/item.h"

// The three markers of a journal batch, integers big-endian:
//   Start: 1, item count u32, seqno u64, compression 0 0                     (15 bytes)
//   Item:  2, value type u8, name length u8, name, key length u16, key,
//          value length u32, value                                         (9 + n + k + v)
//   End:   3, checksum u64 (XXH3-64 of the batch's Item bytes), "TND" 2       (13 bytes)
namespace tundle::journal::marker {

inline constexpr std::uint8_t START = 1;
inline constexpr std::uint8_t ITEM = 2;
inline constexpr std::uint8_t END = 3;
inline constexpr std::size_t START_SIZE = 15;
inline constexpr std::size_t END_SIZE = 13;
inline constexpr std::size_t ITEM_OVERHEAD = 9;

void encode_start(std::string& out, std::uint32_t item_count, sedgeline::SeqNo seqno);
void encode_item(std::string& out, const batch::item::Item& item);
// An Item marker without its value bytes, which follow it.
void encode_item_head(std::string& out, const batch::item::Item& item);
void encode_end(std::string& out, std::uint64_t checksum);

}  // namespace tundle::journal::marker
