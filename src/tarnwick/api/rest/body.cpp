/*
 * Turns the chunks of a POST body and its Content-Type header into a typed request record, or into
 * a status-400 error with the text for the client. Accumulator gathers the chunks, and its
 * finish() yields the bytes that go to read_proxy_request or read_publish_request. Those two check
 * the content type and then call the matching parse function, which has read_record fill a list of
 * slots from a field table and moves the slots into the record by index. Table order, slot indexes
 * and the record's member order must therefore stay in step.
 */
#include "tarnwick/api/rest/body.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "tarnwick/api/rest/json_record.h"

namespace tarnwick::api::rest::body {
namespace {

using tarnwick_api_icd::rest::ProxyRequest;
using tarnwick_api_icd::rest::PublishRequest;

constexpr std::string_view JSON_MEDIA_TYPE = "application/json";

// The media types the body reader knows; only JSON is read by the endpoints that take a body.
constexpr std::array<std::string_view, 4> KNOWN_MEDIA_TYPES = {
    JSON_MEDIA_TYPE,
    "application/x-www-form-urlencoded",
    "application/octet-stream",
    "multipart/form-data",
};

// The position is the contract: parse_proxy_request takes slot 0 as path through slot 4 as body,
// and a request in array form lists its elements in this same order.
constexpr std::array<Field, 5> PROXY_FIELDS = {{
    {"path", FieldKind::Text},
    {"req_key", FieldKind::Text},
    {"resp_key", FieldKind::Text},
    {"seq_no", FieldKind::U32},
    {"body", FieldKind::Any},
}};

constexpr std::array<Field, 4> PUBLISH_FIELDS = {{
    {"path", FieldKind::Text},
    {"topic_key", FieldKind::Text},
    {"seq_no", FieldKind::U32},
    {"body", FieldKind::Any},
}};

BodyError bad_request(std::string message) { return BodyError{400, std::move(message)}; }

std::expected<std::vector<FieldValue>, BodyError> read_fields(const Shape& shape,
                                                              std::string_view bytes) {
  auto values = read_record(shape, bytes);
  if (!values) return std::unexpected(bad_request("unable to parse JSON body: " + values.error()));
  return std::move(*values);
}

// std::get throws std::bad_variant_access when the slot holds another type, so the type taken must
// match the field's kind. The move empties the slot, so take it once.
std::string take_text(FieldValue& value) { return std::move(std::get<std::string>(value)); }
std::uint32_t take_u32(FieldValue& value) { return std::get<std::uint32_t>(value); }
nlohmann::json take_json(FieldValue& value) { return std::move(std::get<nlohmann::json>(value)); }

// The content type is checked before the record is read.
template <class Record>
std::expected<Record, BodyError> after_content_type(
    std::optional<std::string_view> content_type, std::string_view bytes,
    std::expected<Record, BodyError> (*parse)(std::string_view)) {
  if (auto checked = check_content_type(content_type); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return parse(bytes);
}

}  // namespace

void Accumulator::feed(std::string_view chunk) {
  if (transport_error_) return;
  received_ += chunk.size();
  // The count grows before the test and does not shrink, so data_ is not refilled once the limit
  // is passed: chunks of 1000 and 25 bytes make 1025 and drop the 1000 held.
  if (received_ <= limit_) {
    data_.append(chunk);
  } else if (!data_.empty()) {
    std::string().swap(data_);  // nothing of an oversized body is kept
  }
}

void Accumulator::fail(std::string_view transport_error) {
  if (!transport_error_) transport_error_.emplace(transport_error);
}

std::expected<std::string, BodyError> Accumulator::finish() && {
  // Tested before the size, so a broken transfer is reported as such even when the body was
  // already too large.
  if (transport_error_) {
    return std::unexpected(bad_request("error streaming request body: " + *transport_error_));
  }
  if (over_limit()) {
    return std::unexpected(
        bad_request(fmt::format("request body exceeded maximum size of {} bytes", limit_)));
  }
  return std::move(data_);
}

std::expected<void, BodyError> check_content_type(std::optional<std::string_view> header) {
  std::string_view value = header.value_or(JSON_MEDIA_TYPE);
  // Covers the whole value, parameters included, because it runs before anything is cut off.
  const bool visible = std::ranges::all_of(value, [](char c) {
    return c == '\t' ||
           (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
  });
  if (!visible) {
    return std::unexpected(bad_request("invalid content type: failed to convert header to a str"));
  }
  // Without a semicolon, find returns npos and substr keeps the whole value.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string media_type(value);
  std::ranges::transform(media_type, media_type.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // An unknown type is answered with its bare lower-case name, which may be empty: "TEXT/Plain;
  // x=1" gives just "text/plain".
  if (std::ranges::find(KNOWN_MEDIA_TYPES, media_type) == KNOWN_MEDIA_TYPES.end()) {
    return std::unexpected(bad_request(std::move(media_type)));
  }
  if (media_type != JSON_MEDIA_TYPE) {
    return std::unexpected(bad_request(
        fmt::format("expected content type \"{}\", got \"{}\"", JSON_MEDIA_TYPE, media_type)));
  }
  return {};
}

std::expected<ProxyRequest, BodyError> parse_proxy_request(std::string_view bytes) {
  auto values = read_fields(Shape{"struct ProxyRequest", PROXY_FIELDS}, bytes);
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  return ProxyRequest{take_text(v[0]), take_text(v[1]), take_text(v[2]), take_u32(v[3]),
                      take_json(v[4])};
}

std::expected<PublishRequest, BodyError> parse_publish_request(std::string_view bytes) {
  auto values = read_fields(Shape{"struct PublishRequest", PUBLISH_FIELDS}, bytes);
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  return PublishRequest{take_text(v[0]), take_text(v[1]), take_u32(v[2]), take_json(v[3])};
}

std::expected<ProxyRequest, BodyError> read_proxy_request(
    std::optional<std::string_view> content_type, std::string_view bytes) {
  return after_content_type(content_type, bytes, parse_proxy_request);
}

std::expected<PublishRequest, BodyError> read_publish_request(
    std::optional<std::string_view> content_type, std::string_view bytes) {
  return after_content_type(content_type, bytes, parse_publish_request);
}

}  // namespace tarnwick::api::rest::body
