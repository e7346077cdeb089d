#pragma once
// The JSON reader behind the request bodies: one record of fixed members, in object form
// ({"path": …, …}) or array form ([…] in member order), read from the start of a text.
//
//   constexpr Field FIELDS[] = {{"path", FieldKind::Text}, {"seq_no", FieldKind::U32}};
//   auto values = read_record(Shape{"struct Demo", FIELDS}, text);
//   // values: one FieldValue per field, in field order; or the message
//   // "<location><what> at line L column C", e.g. "seq_no: invalid value: integer `-1`,
//   // expected u32 at line 1 column 11"
//
// - The location names the value being read when the failure arose: member names joined by ".",
//   array positions as "[i]", then ": ". It is empty for failures of the record itself (wrong
//   kind of document, missing or duplicate member, wrong number of array elements, its own
//   punctuation).
// - The line counts from 1; the column counts characters (not bytes) into the line, the offending
//   character included; at the end of the input it is the number of characters on the last line.
// - Type and range failures point at the value's first character; a duplicate member at its
//   name; a missing member or a short array at the record's closing bracket; syntax failures at the
//   character that breaks the grammar.
// - Text after the record is not looked at. Strings must be well-formed UTF-8. At most
//   NESTING_LIMIT (body.h) arrays and objects nest, the record's own level counted; values are
//   built with an explicit stack, never by recursion. Numbers become unsigned, signed or float
//   values the way nlohmann::json's own reader makes them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::api::rest::body {

enum class FieldKind {
  Text,  // a JSON string
  U32,   // a JSON integer from 0 to 4294967295
  Any,   // any JSON value, null included
};

struct Field {
  std::string_view name;
  FieldKind kind;
};

struct Shape {
  // What the record is called in messages, e.g. "struct ProxyRequest".
  std::string_view description;
  std::span<const Field> fields;
};

using FieldValue = std::variant<std::string, std::uint32_t, nlohmann::json>;

std::expected<std::vector<FieldValue>, std::string> read_record(const Shape& shape,
                                                                std::string_view text);

}  // namespace tarnwick::api::rest::body
