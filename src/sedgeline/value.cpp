/*
 * Builds the entries the tree stores and renders them for debugging. The string and tombstone
 * builders all end in from_slices, which enforces the size limits and stops the process when one
 * is broken.
 */
#include "sedgeline/value.h"

#include "sedgeline/fatal.h"

namespace sedgeline::value {

InternalValue InternalValue::from_slices(brindle::Slice user_key, brindle::Slice value, SeqNo seqno,
                                         ValueType type) {
  if (user_key.size() > key::MAX_KEY_SIZE) fatal("keys can be 65535 bytes in length");
  if (user_key.empty()) fatal("key may not be empty");
  // A value of exactly 4294967295 bytes is still accepted; 2^32 is the first length refused.
  if (value.size() > MAX_VALUE_SIZE) fatal("values can be 2^32 bytes in length");
  return InternalValue(key::InternalKey(std::move(user_key), seqno, type), std::move(value));
}

InternalValue InternalValue::from_components(std::string_view user_key, std::string_view value,
                                             SeqNo seqno, ValueType type) {
  // Checked here as well so that an overlong key is refused before its bytes are copied.
  if (user_key.size() > key::MAX_KEY_SIZE) fatal("keys can be 65535 bytes in length");
  return from_slices(brindle::Slice::from(user_key), brindle::Slice::from(value), seqno, type);
}

InternalValue InternalValue::new_tombstone(std::string_view user_key, SeqNo seqno) {
  return from_components(user_key, {}, seqno, ValueType::Tombstone);
}

InternalValue InternalValue::new_weak_tombstone(std::string_view user_key, SeqNo seqno) {
  return from_components(user_key, {}, seqno, ValueType::WeakTombstone);
}

namespace {
// Quoting of a debug-printed string.
std::string quote_for_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}
}  // namespace

std::string InternalValue::debug_string() const {
  // A 63-byte value is printed in full, a 64-byte one as "[ ... 64 bytes ]"; either text is then
  // quoted.
  std::string v = value.size() < 64 ? value.debug_string()
                                    : "[ ... " + std::to_string(value.size()) + " bytes ]";
  return key.debug_string() + " => " + quote_for_debug(v);
}

}  // namespace sedgeline::value
