/*
 * Turns a WireError into text, as a debug string or as compact JSON. Variants with fields are
 * formatted one by one; the rest share a name table.
 */
#include "velloc_rpc/standard_icd.h"

#include <fmt/format.h>

namespace velloc_rpc::standard_icd {

namespace {

// Indexed by WireError::index(), so it must keep the variant order. The first two slots are empty
// because both functions return earlier for those variants.
constexpr std::string_view UNIT_NAMES[] = {
    "", "", "DeserFailed", "SerFailed", "UnknownKey", "FailedToSpawn", "KeyTooSmall"};

}  // namespace

std::string debug_string(const WireError& e) {
  if (const auto* l = std::get_if<FrameTooLong>(&e)) {
    return fmt::format("FrameTooLong(FrameTooLong {{ len: {}, max: {} }})", l->len, l->max);
  }
  if (const auto* s = std::get_if<FrameTooShort>(&e)) {
    return fmt::format("FrameTooShort(FrameTooShort {{ len: {} }})", s->len);
  }
  return std::string(UNIT_NAMES[e.index()]);
}

std::string to_json_string(const WireError& e) {
  if (const auto* l = std::get_if<FrameTooLong>(&e)) {
    return fmt::format(R"({{"FrameTooLong":{{"len":{},"max":{}}}}})", l->len, l->max);
  }
  if (const auto* s = std::get_if<FrameTooShort>(&e)) {
    return fmt::format(R"({{"FrameTooShort":{{"len":{}}}}})", s->len);
  }
  return fmt::format(R"("{}")", UNIT_NAMES[e.index()]);
}

}  // namespace velloc_rpc::standard_icd
