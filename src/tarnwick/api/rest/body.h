#pragma once
// tarnwick::api::rest::body: a POST request's body from its data chunks to the endpoint's record,
// the same for HTTP/1.1 and HTTP/2 (nothing here knows the transport).
//
//   body::Accumulator acc;                       // limit 1024 bytes
//   for (each data chunk) acc.feed(chunk);       // or acc.fail(transport_error_text)
//   auto bytes = std::move(acc).finish();        // the body, or the size / streaming error
//   auto req = body::read_proxy_request(content_type, *bytes);
//   if (!req) reply(req.error().status, req.error().message);
//
// - The stages run in this order and the first failure is the answer: size and transport
//   (Accumulator), content type (check_content_type), the record (parse_proxy_request,
//   parse_publish_request). Every failure is status 400 with a message meant for the client.
// - An oversized body is still read to its end (the accumulator keeps counting but drops the
//   data), so the client sees the error after it has sent everything instead of a reset.
// - The record reader works on the whole input with bounded depth (no recursion at all: values
//   are built with an explicit stack of at most NESTING_LIMIT containers) and never throws on bad
//   input. Text after the record is ignored.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "icd/rest_bodies.h"

namespace tarnwick::api::rest::body {

// The server-wide body limit; the endpoints set none of their own.
inline constexpr std::size_t DEFAULT_LIMIT = 1024;
// Nested arrays and objects allowed, the record's own level counted.
inline constexpr std::size_t NESTING_LIMIT = 127;

// A refused body: the reply's status and the message sent to the client.
struct BodyError {
  unsigned status = 400;
  std::string message;
  friend bool operator==(const BodyError &, const BodyError &) = default;
};

// Collects a body's data chunks as they arrive. Retains them while the total stays within the
// limit; past it retains nothing more but goes on counting until the end.
class Accumulator {
 public:
  explicit Accumulator(std::size_t limit = DEFAULT_LIMIT) : limit_(limit) {}

  // One chunk of body data (frames without data are simply not fed). Ignored after fail().
  void feed(std::string_view chunk);
  // The transport failed while the body was read; the first failure is kept.
  void fail(std::string_view transport_error);

  std::uint64_t received() const { return received_; }
  bool over_limit() const { return received_ > limit_; }

  // At the body's end: the retained bytes, or "error streaming request body: …" after a
  // transport failure, or "request body exceeded maximum size of <limit> bytes".
  std::expected<std::string, BodyError> finish() &&;

 private:
  std::size_t limit_;
  std::uint64_t received_ = 0;
  std::string data_;
  std::optional<std::string> transport_error_;
};

// The Content-Type check for an endpoint that takes JSON. `header` is the raw value of the
// request's Content-Type header, nullopt when there is none (then the body is read as JSON).
std::expected<void, BodyError> check_content_type(std::optional<std::string_view> header);

// The JSON record readers: one JSON value from the start of `bytes`, in object or array form.
std::expected<tarnwick_api_icd::rest::ProxyRequest, BodyError> parse_proxy_request(
    std::string_view bytes);
std::expected<tarnwick_api_icd::rest::PublishRequest, BodyError> parse_publish_request(
    std::string_view bytes);

// check_content_type, then the record reader.
std::expected<tarnwick_api_icd::rest::ProxyRequest, BodyError> read_proxy_request(
    std::optional<std::string_view> content_type, std::string_view bytes);
std::expected<tarnwick_api_icd::rest::PublishRequest, BodyError> read_publish_request(
    std::optional<std::string_view> content_type, std::string_view bytes);

}  // namespace tarnwick::api::rest::body
