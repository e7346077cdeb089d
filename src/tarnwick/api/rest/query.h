#pragma once
// Query strings read into an endpoint's record, before its handler runs.
//
//   auto req = read_log_range_request(params.query);
//   if (!req) co_return std::unexpected(query_error(req.error()));
//
// The string is a URL-encoded form (read_query_form). Pairs are taken from left to right; a name
// that is no field of the record is ignored with its value; a field's value is converted as soon
// as it is met and the first failure ends the reading; a field met twice fails before its second
// value is looked at; after the last pair the missing required fields are reported in declaration
// order. The error is the fault's text alone; query_error adds the server's prefix.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "icd/rest_history.h"
#include "velloc/uuid.h"

namespace tarnwick::api::rest {

std::expected<tarnwick_api_icd::rest::LogRequest, std::string> read_log_request(
    std::string_view query);
std::expected<tarnwick_api_icd::rest::LogRangeRequest, std::string> read_log_range_request(
    std::string_view query);
std::expected<tarnwick_api_icd::rest::TopicRequest, std::string> read_topic_request(
    std::string_view query);

// The value readers, each with the fault's text on failure.
// Decimal digits after at most one "+", within the type.
std::expected<std::uint32_t, std::string> parse_query_u32(std::string_view text);
std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text);
// 32 digits, or the hyphenated form alone, in braces or after "urn:uuid:"; any version.
std::expected<velloc::Uuid, std::string> parse_query_uuid(std::string_view text);
std::expected<tarnwick_api_icd::rest::Direction, std::string> parse_query_direction(
    std::string_view text);

}  // namespace tarnwick::api::rest
