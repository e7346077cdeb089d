/*
 * Defines the messages and endpoint constants that the service and its clients must agree on byte
 * for byte. Plain structs hold the values, ApiEndpoint ties a path and two keys to a request and a
 * response type, and the Describe specializations at the end tell velloc how to encode each body.
 * A stream begins with a start request whose reply carries an id; the stream frames repeat that
 * id, and the stop request sends it back. Member order, variant order and the descriptions must
 * change together, since clients rely on all three.
 */
#pragma once
// The socket API's wire contract with the client libraries: the ten endpoints (path, 8-byte keys,
// request and response types) and the frame that carries topic-stream messages.
//
// Every body is one velloc value of the types below. The keys are fixed constants that clients
// hard-code; they are not all derivable from the type descriptions (ping's are, by the schema-key
// rule, and equal to each other), so they are spelled out and never recomputed.
//
//   auto req = velloc::de::from_bytes<tarnsock::ProxyRequest>(body);
//   velloc::ser::serialize_into(out, tarnsock::ProxyResponse{tarnsock::HubError{"Device not
//   found"}});

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velloc/describe.h"
#include "velloc_rpc/host_client/schema_report.h"
#include "velloc_rpc/standard_icd.h"
#include "velloc_schema/key.h"

namespace tarnwick_api_icd::tarnsock {

using velloc_schema::key::Key;

// A UUID version 7 (millisecond Unix time first, big-endian) sent as its 16 bytes, no length.
struct Uuidv7 {
  // The array's size is part of the type, so a reader knows to take 16 bytes without being told a
  // length.
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Uuidv7&, const Uuidv7&) = default;
  // Bytes are compared from the first on, and the time comes first with its high byte leading, so
  // an id from an earlier millisecond sorts before a later one.
  friend auto operator<=>(const Uuidv7&, const Uuidv7&) = default;
};

// ---- requests ----

struct LogsRequest {
  // Devices are named by number throughout this API, whereas the REST records carry the same kind
  // of id as 16 hexadecimal digits.
  std::uint64_t serial = 0;
  std::uint32_t count = 0;
  friend bool operator==(const LogsRequest&, const LogsRequest&) = default;
};

// A type of its own, so that an instant is a distinct alternative of LogAnchor and cannot be
// confused with a bare count or serial.
struct UnixMsTs {
  std::uint64_t ms = 0;
  friend bool operator==(const UnixMsTs&, const UnixMsTs&) = default;
};
// Where a log range starts: a log line's id (0) or an instant (1).
struct LogAnchor : std::variant<Uuidv7, UnixMsTs> {
  using variant::variant;
  // The casts select std::variant's own comparison. Without them, == on two LogAnchor values would
  // pick this function again and recurse without end.
  friend bool operator==(const LogAnchor& a, const LogAnchor& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
// The numbers match the positions of the names in the UnitEnum description below; reordering one
// list without the other would swap the two directions.
enum class Direction : std::uint8_t { Before = 0, After = 1 };

struct LogsRangeRequest {
  std::uint64_t serial = 0;
  // A default-constructed anchor holds the first alternative, a Uuidv7 of zero bytes, so a caller
  // meaning an instant must assign a UnixMsTs.
  LogAnchor anchor;
  Direction direction = Direction::Before;
  std::uint32_t count = 0;
  friend bool operator==(const LogsRangeRequest&, const LogsRangeRequest&) = default;
};

struct TopicsRequest {
  std::uint64_t serial = 0;
  std::string path;
  // Path and key go together: the path names the topic and the key its message type, as eight raw
  // bytes here and not as text.
  Key key;
  std::uint32_t count = 0;
  friend bool operator==(const TopicsRequest&, const TopicsRequest&) = default;
};

struct ProxyRequest {
  std::uint64_t serial = 0;
  std::string path;
  Key req_key;
  // The caller states the key it expects of the answer as well as the key it sends, so both sides
  // of the exchange are fixed in the request.
  Key resp_key;
  std::uint32_t seq_no = 0;
  // The body is bytes already encoded by the client. The REST request of the same name holds a
  // JSON value instead.
  std::vector<std::uint8_t> body;
  friend bool operator==(const ProxyRequest&, const ProxyRequest&) = default;
};

struct PublishRequest {
  std::uint64_t serial = 0;
  std::string path;
  Key topic_key;
  // Travels in the request only: neither alternative of PublishResponse returns it.
  std::uint32_t seq_no = 0;
  std::vector<std::uint8_t> body;
  friend bool operator==(const PublishRequest&, const PublishRequest&) = default;
};

// Carries no count, unlike TopicsRequest: a stream runs on, and is ended by sending its id to the
// stop endpoint.
struct StreamStartRequest {
  std::uint64_t serial = 0;
  std::string path;
  Key key;
  friend bool operator==(const StreamStartRequest&, const StreamStartRequest&) = default;
};

// ---- responses ----

struct DeviceData {
  std::uint64_t serial = 0;
  std::string name;
  bool is_connected = false;
  // Absence is kept apart from an empty text: nullopt means there is no value, while "" is a value
  // that happens to be empty.
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  friend bool operator==(const DeviceData&, const DeviceData&) = default;
};

struct Log {
  // The id also carries the line's time in its leading bytes, so the record needs no separate
  // timestamp. It can serve as the anchor of a LogsRangeRequest.
  Uuidv7 uuidv7;
  std::string msg;
  friend bool operator==(const Log&, const Log&) = default;
};

struct TopicMsg {
  Uuidv7 uuidv7;
  // The message stays encoded, so the client needs the topic's type to decode it; the REST record
  // of this name is given a decoded JSON value.
  std::vector<std::uint8_t> msg;
  friend bool operator==(const TopicMsg&, const TopicMsg&) = default;
};

// Proxy reply, variant 0: the device answered.
struct DeviceReply {
  Key key;
  // The reply has its own sequence number, as the error reply does, so a client can match either
  // to the request it sent.
  std::uint32_t seq_no = 0;
  std::vector<std::uint8_t> body;
  friend bool operator==(const DeviceReply&, const DeviceReply&) = default;
};
// Variant 1: the device answered with the protocol's error reply.
struct DeviceErrorReply {
  Key key;
  std::uint32_t seq_no = 0;
  // The standard protocol's error value, passed on in its own type and not flattened to text as a
  // HubError is.
  velloc_rpc::standard_icd::WireError error;
  friend bool operator==(const DeviceErrorReply&, const DeviceErrorReply&) = default;
};
// Variant 2: the hub could not carry the request out; the reason.
struct HubError {
  // Free text for people. The variant number, and not this wording, is what tells a hub failure
  // from a device's answer.
  std::string reason;
  friend bool operator==(const HubError&, const HubError&) = default;
};
// The order of the alternatives is the wire numbering 0, 1, 2 and has to match the Enum
// description below. A new outcome goes at the end of both, or the existing numbers shift under
// clients already in use.
struct ProxyResponse : std::variant<DeviceReply, DeviceErrorReply, HubError> {
  using variant::variant;
  // Compares the alternative first and then its content, so a DeviceReply never equals a
  // DeviceErrorReply with the same key and sequence number.
  friend bool operator==(const ProxyResponse& a, const ProxyResponse& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// Publish reply: 0 sent, or 1 and the reason it was not.
struct Published {
  // There is nothing to compare, so two values are always equal; std::variant still needs the
  // operator to compare a PublishResponse.
  friend bool operator==(Published, Published) = default;
};
struct PublishFailed {
  std::string reason;
  friend bool operator==(const PublishFailed&, const PublishFailed&) = default;
};
// The default value is Published, the first alternative, so code that builds a reply step by step
// has to assign PublishFailed explicitly on failure.
struct PublishResponse : std::variant<Published, PublishFailed> {
  using variant::variant;
  friend bool operator==(const PublishResponse& a, const PublishResponse& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// Stream start reply: 0 and the stream's id, or why there is no stream.
struct NoSuchDevice {
  // This type and the two below are empty but separate, so each reason gets its own alternative
  // and variant number without any payload bytes.
  friend bool operator==(NoSuchDevice, NoSuchDevice) = default;
};
struct NoConnection {
  friend bool operator==(NoConnection, NoConnection) = default;
};
struct NoSuchTopic {
  friend bool operator==(NoSuchTopic, NoSuchTopic) = default;
};
// Uuidv7 stands first because a started stream is variant 0. A default-constructed response
// therefore reads as started with a zero id, so a refusal must be assigned.
struct StreamStartResponse : std::variant<Uuidv7, NoSuchDevice, NoConnection, NoSuchTopic> {
  using variant::variant;
  friend bool operator==(const StreamStartResponse& a, const StreamStartResponse& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// Body of a topic-stream frame: the stream's id, then the device's message as a byte sequence.
struct StreamMessage {
  // One connection can carry several streams; this id, the one from the start reply, tells the
  // client which of them a frame belongs to.
  Uuidv7 stream_id;
  std::vector<std::uint8_t> msg;
  friend bool operator==(const StreamMessage&, const StreamMessage&) = default;
};

// ---- endpoints ----

// An endpoint of the socket API: its name (as traced), path, keys and body types. `velloc::Unit`
// stands for an empty body.
template <velloc::FixedString Name, velloc::FixedString Path, std::uint64_t Req, std::uint64_t Resp,
          class RequestT, class ResponseT>
struct ApiEndpoint {
  using Request = RequestT;
  using Response = ResponseT;
  // The view stays valid for the whole program because a template parameter object of class type
  // has static storage.
  static constexpr std::string_view NAME = Name.view();
  static constexpr std::string_view PATH = Path.view();
  // The number is laid out with its low byte first: from_u64(0xAB) has 0xAB at index 0 and zeros
  // after it. The constants below are therefore written in the same digit order as the REST key
  // texts.
  static constexpr Key REQ_KEY = Key::from_u64(Req);
  static constexpr Key RESP_KEY = Key::from_u64(Resp);
};

// Taken from the standard ping endpoint, so the two cannot drift apart. One number serves both
// directions because ping's request and response are both a plain std::uint32_t.
inline constexpr std::uint64_t PING_KEY = velloc_rpc::standard_icd::PingEndpoint::REQ_KEY.to_u64();

using PingEndpoint = ApiEndpoint<"PingEndpoint", "velloc-rpc/ping", PING_KEY, PING_KEY,
                                 std::uint32_t, std::uint32_t>;
using GetDevicesEndpoint =
    ApiEndpoint<"GetDevicesEndpoint", "rack/devices/get", 0x022279dca87ca94aull,
                0xd66f689fd4ca5cd3ull, velloc::Unit, std::vector<DeviceData>>;
using GetSchemasEndpoint = ApiEndpoint<"GetSchemasEndpoint", "rack/devices/schemas/get",
                                       0x956d4245bb8fdee7ull, 0x22beb0cc5555e658ull, std::uint64_t,
                                       std::optional<velloc_rpc::host_client::SchemaReport>>;
using GetLogsEndpoint =
    ApiEndpoint<"GetLogsEndpoint", "rack/devices/logs/get", 0x9ac7d67663d3c401ull,
                0x7947e05e8a2f0cb0ull, LogsRequest, std::optional<std::vector<Log>>>;
using GetLogsRangeEndpoint =
    ApiEndpoint<"GetLogsRangeEndpoint", "rack/devices/logs/range/get", 0x06815ca0f9bbe3ddull,
                0x00c9333982187ebaull, LogsRangeRequest, std::optional<std::vector<Log>>>;
using GetTopicsEndpoint =
    ApiEndpoint<"GetTopicsEndpoint", "rack/devices/topics/get", 0xaea078e75d5cfc83ull,
                0xf9ab81e5dbc1497aull, TopicsRequest, std::optional<std::vector<TopicMsg>>>;
using ProxyEndpoint = ApiEndpoint<"ProxyEndpoint", "rack/devices/proxy", 0xdc1959b346ec4618ull,
                                  0xbb1f7eff77ad10a3ull, ProxyRequest, ProxyResponse>;
using PublishEndpoint =
    ApiEndpoint<"PublishEndpoint", "rack/devices/publish", 0x7ba19b2e58544c03ull,
                0x5b87d1259b548463ull, PublishRequest, PublishResponse>;
using StartStreamEndpoint =
    ApiEndpoint<"StartStreamEndpoint", "rack/devices/stream/start", 0xe12a24d962c7e69full,
                0xde8da0b863ef8238ull, StreamStartRequest, StreamStartResponse>;
using StopStreamEndpoint =
    ApiEndpoint<"StopStreamEndpoint", "rack/devices/stream/stop", 0x4c9a6e692cd73e98ull,
                0xcc021e0d0c938a0dull, Uuidv7, velloc::Unit>;

// The key of topic-stream frames, which only the service sends.
inline constexpr Key STREAM_KEY = Key::from_u64(0x977140b96c0770a9ull);

}  // namespace tarnwick_api_icd::tarnsock

// ---- wire descriptions ----

template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::Uuidv7>
    : velloc::Newtype<"Uuidv7", &tarnwick_api_icd::tarnsock::Uuidv7::bytes> {};

// Fields are encoded in the order listed here, which is kept equal to the member order. This holds
// for each Struct description below: swapping two entries changes the bytes, and a member left out
// is not sent.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::LogsRequest>
    : velloc::Struct<"LogsRequest",
                     velloc::field<"serial", &tarnwick_api_icd::tarnsock::LogsRequest::serial>,
                     velloc::field<"count", &tarnwick_api_icd::tarnsock::LogsRequest::count>> {};

// A Newtype is described by its single member, so the number stands alone with no field list
// around it.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::UnixMsTs>
    : velloc::Newtype<"UnixMsTs", &tarnwick_api_icd::tarnsock::UnixMsTs::ms> {};
// The described name is "Anchor", not the C++ name. The first entry belongs to alternative 0 and
// the second to 1, so this order must follow the std::variant above.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::LogAnchor>
    : velloc::Enum<"Anchor", velloc::newtype_variant<"Uuid", tarnwick_api_icd::tarnsock::Uuidv7>,
                   velloc::newtype_variant<"UnixMsTs", tarnwick_api_icd::tarnsock::UnixMsTs>> {};
// The names take their numbers from their positions, Before 0 and After 1, as the enumerators
// spell out.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::Direction>
    : velloc::UnitEnum<"Direction", "Before", "After"> {};

// The anchor is an enum inside the struct, so its variant number and content sit between serial
// and direction, and the later fields have no fixed offset.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::LogsRangeRequest>
    : velloc::Struct<
          "LogsRangeRequest",
          velloc::field<"serial", &tarnwick_api_icd::tarnsock::LogsRangeRequest::serial>,
          velloc::field<"anchor", &tarnwick_api_icd::tarnsock::LogsRangeRequest::anchor>,
          velloc::field<"direction", &tarnwick_api_icd::tarnsock::LogsRangeRequest::direction>,
          velloc::field<"count", &tarnwick_api_icd::tarnsock::LogsRangeRequest::count>> {};

// The key follows the path, whose length varies, so it can only be found by decoding the fields in
// order.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::TopicsRequest>
    : velloc::Struct<"TopicsRequest",
                     velloc::field<"serial", &tarnwick_api_icd::tarnsock::TopicsRequest::serial>,
                     velloc::field<"path", &tarnwick_api_icd::tarnsock::TopicsRequest::path>,
                     velloc::field<"key", &tarnwick_api_icd::tarnsock::TopicsRequest::key>,
                     velloc::field<"count", &tarnwick_api_icd::tarnsock::TopicsRequest::count>> {};

// Both keys come before the sequence number and the body comes last, so the fields that route a
// request can be read before its payload.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::ProxyRequest>
    : velloc::Struct<"ProxyRequest",
                     velloc::field<"serial", &tarnwick_api_icd::tarnsock::ProxyRequest::serial>,
                     velloc::field<"path", &tarnwick_api_icd::tarnsock::ProxyRequest::path>,
                     velloc::field<"req_key", &tarnwick_api_icd::tarnsock::ProxyRequest::req_key>,
                     velloc::field<"resp_key", &tarnwick_api_icd::tarnsock::ProxyRequest::resp_key>,
                     velloc::field<"seq_no", &tarnwick_api_icd::tarnsock::ProxyRequest::seq_no>,
                     velloc::field<"body", &tarnwick_api_icd::tarnsock::ProxyRequest::body>> {};

// Like the proxy request but with one key, since a publish has no answer from the device to name.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::PublishRequest>
    : velloc::Struct<
          "PublishRequest",
          velloc::field<"serial", &tarnwick_api_icd::tarnsock::PublishRequest::serial>,
          velloc::field<"path", &tarnwick_api_icd::tarnsock::PublishRequest::path>,
          velloc::field<"topic_key", &tarnwick_api_icd::tarnsock::PublishRequest::topic_key>,
          velloc::field<"seq_no", &tarnwick_api_icd::tarnsock::PublishRequest::seq_no>,
          velloc::field<"body", &tarnwick_api_icd::tarnsock::PublishRequest::body>> {};

// The leading three fields of TopicsRequest in the same order, without its count.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::StreamStartRequest>
    : velloc::Struct<
          "StreamStartRequest",
          velloc::field<"serial", &tarnwick_api_icd::tarnsock::StreamStartRequest::serial>,
          velloc::field<"path", &tarnwick_api_icd::tarnsock::StreamStartRequest::path>,
          velloc::field<"key", &tarnwick_api_icd::tarnsock::StreamStartRequest::key>> {};

// The optional fields are encoded even when empty, as absent, so an entry has all five fields in
// place.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::DeviceData>
    : velloc::Struct<
          "DeviceData", velloc::field<"serial", &tarnwick_api_icd::tarnsock::DeviceData::serial>,
          velloc::field<"name", &tarnwick_api_icd::tarnsock::DeviceData::name>,
          velloc::field<"is_connected", &tarnwick_api_icd::tarnsock::DeviceData::is_connected>,
          velloc::field<"manufacturer", &tarnwick_api_icd::tarnsock::DeviceData::manufacturer>,
          velloc::field<"product", &tarnwick_api_icd::tarnsock::DeviceData::product>> {};

// The id is a Newtype over a fixed array, so an encoded line starts with its 16 bytes and the text
// follows.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::Log>
    : velloc::Struct<"Log", velloc::field<"uuidv7", &tarnwick_api_icd::tarnsock::Log::uuidv7>,
                     velloc::field<"msg", &tarnwick_api_icd::tarnsock::Log::msg>> {};

// Laid out like Log, but msg is a byte sequence that need not be text.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::TopicMsg>
    : velloc::Struct<"TopicMsg",
                     velloc::field<"uuidv7", &tarnwick_api_icd::tarnsock::TopicMsg::uuidv7>,
                     velloc::field<"msg", &tarnwick_api_icd::tarnsock::TopicMsg::msg>> {};

// Used through the struct_variant entry of ProxyResponse, where these fields follow variant number
// 0.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::DeviceReply>
    : velloc::Struct<"DeviceReply",
                     velloc::field<"key", &tarnwick_api_icd::tarnsock::DeviceReply::key>,
                     velloc::field<"seq_no", &tarnwick_api_icd::tarnsock::DeviceReply::seq_no>,
                     velloc::field<"body", &tarnwick_api_icd::tarnsock::DeviceReply::body>> {};
// Begins with the same two fields as DeviceReply, so the replies differ only in the variant number
// ahead of them and in what follows seq_no.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::DeviceErrorReply>
    : velloc::Struct<"DeviceErrorReply",
                     velloc::field<"key", &tarnwick_api_icd::tarnsock::DeviceErrorReply::key>,
                     velloc::field<"seq_no", &tarnwick_api_icd::tarnsock::DeviceErrorReply::seq_no>,
                     velloc::field<"error", &tarnwick_api_icd::tarnsock::DeviceErrorReply::error>> {
};
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::HubError>
    : velloc::Newtype<"HubError", &tarnwick_api_icd::tarnsock::HubError::reason> {};
// A struct_variant puts the record's fields directly in the variant, while newtype_variant wraps
// the one value of HubError. The second variant's described name is "DeviceError", shorter than
// its C++ type.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::ProxyResponse>
    : velloc::Enum<
          "ProxyResponse",
          velloc::struct_variant<"DeviceReply", tarnwick_api_icd::tarnsock::DeviceReply>,
          velloc::struct_variant<"DeviceError", tarnwick_api_icd::tarnsock::DeviceErrorReply>,
          velloc::newtype_variant<"HubError", tarnwick_api_icd::tarnsock::HubError>> {};

template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::PublishFailed>
    : velloc::Newtype<"PublishFailed", &tarnwick_api_icd::tarnsock::PublishFailed::reason> {};
// The success variant is a unit: its number is the whole reply. The failure is described as
// "Failed" and adds the reason.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::PublishResponse>
    : velloc::Enum<"PublishResponse",
                   velloc::unit_variant<"Published", tarnwick_api_icd::tarnsock::Published>,
                   velloc::newtype_variant<"Failed", tarnwick_api_icd::tarnsock::PublishFailed>> {};

// Only "Started" has content, the stream's id; the other three are sent as their number, 1 to 3,
// in the order of the alternatives.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::StreamStartResponse>
    : velloc::Enum<"StreamStartResponse",
                   velloc::newtype_variant<"Started", tarnwick_api_icd::tarnsock::Uuidv7>,
                   velloc::unit_variant<"NoSuchDevice", tarnwick_api_icd::tarnsock::NoSuchDevice>,
                   velloc::unit_variant<"NoConnection", tarnwick_api_icd::tarnsock::NoConnection>,
                   velloc::unit_variant<"NoSuchTopic", tarnwick_api_icd::tarnsock::NoSuchTopic>> {};

// The id comes first, so a client can pick the stream, and with it the message type, before it
// decodes msg.
template <>
struct velloc::Describe<tarnwick_api_icd::tarnsock::StreamMessage>
    : velloc::Struct<
          "StreamMessage",
          velloc::field<"stream_id", &tarnwick_api_icd::tarnsock::StreamMessage::stream_id>,
          velloc::field<"msg", &tarnwick_api_icd::tarnsock::StreamMessage::msg>> {};
