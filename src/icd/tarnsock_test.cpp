// The socket API's bytes as client libraries see them: the fixed keys in wire order, and the
// request and reply bodies of every endpoint, both ways, with the decoder's refusals.

#include "icd/tarnsock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/bytes.h"
#include "velloc/de.h"
#include "velloc/ser.h"

namespace tarnwick_api_icd::tarnsock {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace standard_icd = velloc_rpc::standard_icd;
using testkit::hex;
using testkit::unhex;

// Gives the serialized form as lowercase hex pairs separated by spaces, so that an expected value
// can be built by joining pieces such as ID10 with literal text.
template <class T>
std::string encoded(const T& v) {
  return hex(*velloc::ser::serialize_with_flavor(v));
}

// Consecutive bytes that all differ, so a reversed or shifted id shows up in a comparison. The
// cast wraps past 0xff.
Uuidv7 id_of(std::uint8_t first) {
  Uuidv7 id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i)
    id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}
// "10 11 12 ... 1f": the id made by id_of(0x10).
const std::string ID10 = "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f";

// `value` encodes to `bytes`, and `bytes` decode to `value`.
template <class T>
void check(const T& value, const std::string& bytes) {
  // Both directions are held against the literal text. Decoding starts from `bytes`, not from the
  // encoder's output, so a mistake made alike in encoder and decoder cannot cancel out.
  EXPECT_EQ(encoded(value), bytes);
  const auto back = velloc::de::from_bytes<T>(unhex(bytes));
  // Guards the dereference below. A failure here leaves only this helper; the calling test goes on
  // with its next check.
  ASSERT_TRUE(back) << bytes;
  EXPECT_TRUE(*back == value) << bytes;
}

// The table holds the nine endpoints whose keys are pinned as literal bytes. Ping, the tenth, is
// checked after the loop because its expected key is computed.
TEST(TarnsockKeys, TheTenEndpointsAndTheStreamKeyInWireOrder) {
  struct Row {
    std::string_view name, path;
    Key req, resp;
    const char* req_bytes;
    const char* resp_bytes;
  };
  const Row rows[] = {
      {GetDevicesEndpoint::NAME, GetDevicesEndpoint::PATH, GetDevicesEndpoint::REQ_KEY,
       GetDevicesEndpoint::RESP_KEY, "4a a9 7c a8 dc 79 22 02", "d3 5c ca d4 9f 68 6f d6"},
      {GetSchemasEndpoint::NAME, GetSchemasEndpoint::PATH, GetSchemasEndpoint::REQ_KEY,
       GetSchemasEndpoint::RESP_KEY, "e7 de 8f bb 45 42 6d 95", "58 e6 55 55 cc b0 be 22"},
      {GetLogsEndpoint::NAME, GetLogsEndpoint::PATH, GetLogsEndpoint::REQ_KEY,
       GetLogsEndpoint::RESP_KEY, "01 c4 d3 63 76 d6 c7 9a", "b0 0c 2f 8a 5e e0 47 79"},
      {GetLogsRangeEndpoint::NAME, GetLogsRangeEndpoint::PATH, GetLogsRangeEndpoint::REQ_KEY,
       GetLogsRangeEndpoint::RESP_KEY, "dd e3 bb f9 a0 5c 81 06", "ba 7e 18 82 39 33 c9 00"},
      {GetTopicsEndpoint::NAME, GetTopicsEndpoint::PATH, GetTopicsEndpoint::REQ_KEY,
       GetTopicsEndpoint::RESP_KEY, "83 fc 5c 5d e7 78 a0 ae", "7a 49 c1 db e5 81 ab f9"},
      {ProxyEndpoint::NAME, ProxyEndpoint::PATH, ProxyEndpoint::REQ_KEY, ProxyEndpoint::RESP_KEY,
       "18 46 ec 46 b3 59 19 dc", "a3 10 ad 77 ff 7e 1f bb"},
      {PublishEndpoint::NAME, PublishEndpoint::PATH, PublishEndpoint::REQ_KEY,
       PublishEndpoint::RESP_KEY, "03 4c 54 58 2e 9b a1 7b", "63 84 54 9b 25 d1 87 5b"},
      {StartStreamEndpoint::NAME, StartStreamEndpoint::PATH, StartStreamEndpoint::REQ_KEY,
       StartStreamEndpoint::RESP_KEY, "9f e6 c7 62 d9 24 2a e1", "38 82 ef 63 b8 a0 8d de"},
      {StopStreamEndpoint::NAME, StopStreamEndpoint::PATH, StopStreamEndpoint::REQ_KEY,
       StopStreamEndpoint::RESP_KEY, "98 3e d7 2c 69 6e 9a 4c", "0d 8a 93 0c 0d 1e 02 cc"},
  };
  for (const Row& r : rows) {
    // Adds the endpoint's name to a failure, since the expectations in the loop are the same lines
    // for every row.
    SCOPED_TRACE(r.name);
    // The key's stored bytes are compared directly, without the serializer, so this pins the order
    // in which the constant holds them.
    EXPECT_EQ(hex(r.req.bytes), r.req_bytes);
    EXPECT_EQ(hex(r.resp.bytes), r.resp_bytes);
  }
  EXPECT_EQ(GetDevicesEndpoint::PATH, "rack/devices/get");
  EXPECT_EQ(StopStreamEndpoint::PATH, "rack/devices/stream/stop");
  // Ping's keys follow the schema-key rule for a u32 on its path; request and response share it.
  EXPECT_EQ(PingEndpoint::PATH, "velloc-rpc/ping");
  // The expected side is computed from the type and the path, so changing either one for this
  // endpoint breaks the match.
  EXPECT_EQ(PingEndpoint::REQ_KEY, velloc_schema::key::key_for<std::uint32_t>("velloc-rpc/ping"));
  EXPECT_EQ(PingEndpoint::REQ_KEY, PingEndpoint::RESP_KEY);
  EXPECT_EQ(hex(STREAM_KEY.bytes), "a9 70 07 6c b9 40 71 97");
}

TEST(TarnsockBodies, RequestsEncodeAndDecodeAsTheClientsWriteThem) {
  // serial 300 = ac 02; seq_no 256 = 80 02; count 5.
  const Key k = Key::from_u64(0x0807060504030201ull);
  // The lowest byte of the integer comes first: 0x0807060504030201 goes out as 01 02 ... 08. Keys
  // have a fixed width and carry no length.
  const std::string K = "01 02 03 04 05 06 07 08";
  const Key r = Key::from_u64(0x1817161514131211ull);
  const std::string R = "11 12 13 14 15 16 17 18";

  // The longest u32 varint: four bytes carry 28 bits, seven each, and the fifth carries the
  // remaining four, 0f.
  check(std::uint32_t{0xffffffff}, "ff ff ff ff 0f");
  // 300 is 2 * 128 + 44. The low part 44 (2c) goes first with the continuation bit set, giving ac,
  // then 02.
  check(std::uint64_t{300}, "ac 02");
  check(LogsRequest{300, 5}, "ac 02 05");
  // After the serial comes the anchor's index, 00 for an id, and its 16 bytes without a length;
  // then 01 for After and the count.
  check(LogsRangeRequest{300, LogAnchor{id_of(0x10)}, Direction::After, 5},
        "ac 02 00 " + ID10 + " 01 05");
  // Anchor index 01 selects the timestamp, an unsigned varint: 1000 = 7 * 128 + 104, so e8 07. The
  // last two bytes are Before and a count of 0.
  check(LogsRangeRequest{1, LogAnchor{UnixMsTs{1000}}, Direction::Before, 0}, "01 01 e8 07 00 00");
  check(TopicsRequest{300, "a/b", k, 5}, "ac 02 03 61 2f 62 " + K + " 05");
  // The two keys differ so that swapping them would fail. The body comes last with its own length,
  // 02.
  check(ProxyRequest{300, "a/b", k, r, 256, {0xde, 0xad}},
        "ac 02 03 61 2f 62 " + K + " " + R + " 80 02 02 de ad");
  // An empty body still writes its length, 00.
  check(PublishRequest{300, "a/b", k, 7, {}}, "ac 02 03 61 2f 62 " + K + " 07 00");
  check(StreamStartRequest{300, "a/b", k}, "ac 02 03 61 2f 62 " + K);
  check(id_of(0x10), ID10);
}

TEST(TarnsockBodies, RepliesEncodeAsTheClientsReadThem) {
  // An empty registry lists an empty sequence: one byte, no option tag.
  check(std::vector<DeviceData>{}, "00");
  // One device: serial ac 02, "ab" with its length, true as 01, then a present option (01,
  // followed by "M" with its length) and an absent one, 00.
  check(std::vector<DeviceData>{{300, "ab", true, "M", std::nullopt}},
        "01 ac 02 02 61 62 01 01 01 4d 00");
  check(GetSchemasEndpoint::Response{}, "00");
  // No list and an empty list are different replies: 00 is the absent option, while 01 00 is a
  // present one holding zero logs.
  check(GetLogsEndpoint::Response{}, "00");
  check(GetLogsEndpoint::Response{std::vector<Log>{}}, "01 00");
  check(GetLogsEndpoint::Response{std::vector<Log>{{id_of(0x10), "hi"}}},
        "01 01 " + ID10 + " 02 68 69");
  check(GetTopicsEndpoint::Response{std::vector<TopicMsg>{{id_of(0x10), {7, 0}}}},
        "01 01 " + ID10 + " 02 07 00");

  const Key rk = Key::from_u64(0x1817161514131211ull);
  check(ProxyResponse{DeviceReply{rk, 256, {1, 2}}}, "00 11 12 13 14 15 16 17 18 80 02 02 01 02");
  // Index 01 selects the error reply; then come the error key's eight bytes, seq_no 3 and the wire
  // error's index 04, which has no fields after it.
  check(ProxyResponse{DeviceErrorReply{standard_icd::ERROR_KEY, 3,
                                       standard_icd::WireError{standard_icd::UnknownKey{}}}},
        "01 35 b3 33 d5 68 af 65 9b 03 04");
  // Here the wire error's index is 00 and its two numbers follow as varints, 300 and then 256.
  check(ProxyResponse{DeviceErrorReply{
            standard_icd::ERROR_KEY, 3,
            standard_icd::WireError{standard_icd::FrameTooLong{300, 256}}}},
        "01 35 b3 33 d5 68 af 65 9b 03 00 ac 02 80 02");
  check(ProxyResponse{HubError{"Device not found"}},
        "02 10 44 65 76 69 63 65 20 6e 6f 74 20 66 6f 75 6e 64");
  // A publish that went out is the single byte 0; a refusal is 1 and the reason.
  check(PublishResponse{Published{}}, "00");
  check(PublishResponse{PublishFailed{"Topic not found"}},
        "01 0f 54 6f 70 69 63 20 6e 6f 74 20 66 6f 75 6e 64");
  // Only index 00 carries data, the stream's id. The three refusals below are a bare index each,
  // so reordering the alternatives would change their meaning to clients.
  check(StreamStartResponse{id_of(0x10)}, "00 " + ID10);
  check(StreamStartResponse{NoSuchDevice{}}, "01");
  check(StreamStartResponse{NoConnection{}}, "02");
  check(StreamStartResponse{NoSuchTopic{}}, "03");
  check(StreamMessage{id_of(0x10), {0xaa, 0xbb}}, ID10 + " 02 aa bb");
  // A stop and the empty requests take nothing: their bodies are empty.
  check(velloc::Unit{}, "");
}

// The error decoding `b` as T fails with; nothing when it decodes.
template <class T>
std::optional<velloc::error::Error> refusal(const Bytes& b) {
  auto r = velloc::de::from_bytes<T>(b);
  // An empty optional never equals an Error, so a case that wrongly decodes fails the comparison
  // in the test below.
  if (r) return std::nullopt;
  return r.error();
}

TEST(TarnsockBodies, BadRequestsDoNotDecode) {
  using velloc::error::Error;
  struct Case {
    const char* what;
    // Every refusal<T> has this same signature whatever T is, which lets one table mix request
    // types.
    std::optional<Error> (*decode)(const Bytes&);
    const char* bytes;
    Error want;
  };
  // Each input breaks one rule. The seq_no case ends its varint in 10, and 0x10 << 28 is 2^32, one
  // more than a u32 holds; a fifth byte of 0f would still fit. The stop case is one byte short of
  // an id, and the proxy case announces five body bytes with one left.
  const Case cases[] = {
      {"stop of 15 bytes", &refusal<Uuidv7>, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e",
       Error::DeserializeUnexpectedEnd},
      {"anchor index 2", &refusal<LogsRangeRequest>, "01 02 00 00 05", Error::DeCustom},
      {"direction index 2", &refusal<LogsRangeRequest>, "01 01 00 02 05", Error::DeCustom},
      {"seq_no of 2^32", &refusal<PublishRequest>,
       "01 00 00 00 00 00 00 00 00 00 80 80 80 80 10 00", Error::DeserializeBadVarint},
      {"logs request without a count", &refusal<LogsRequest>, "01",
       Error::DeserializeUnexpectedEnd},
      {"proxy body longer than what is left", &refusal<ProxyRequest>,
       "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 01",
       Error::DeserializeUnexpectedEnd},
      {"wire error index 7", &refusal<standard_icd::WireError>, "07", Error::DeCustom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.decode(unhex(c.bytes)), c.want);
  }
  // Bytes after a complete value are ignored.
  const auto extra = velloc::de::from_bytes<LogsRequest>(unhex("01 02 ff ff"));
  ASSERT_TRUE(extra);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*extra, (LogsRequest{1, 2}));
}

}  // namespace
}  // namespace tarnwick_api_icd::tarnsock
