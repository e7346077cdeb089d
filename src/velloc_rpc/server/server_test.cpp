// The server loop and the dispatch procedure against a scripted transport: what each kind of
// incoming frame is answered with, and when the loop ends.

#include "velloc_rpc/server/server.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt/task.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_rpc/server/dispatch.h"

namespace {

using namespace velloc_rpc;
using namespace velloc_rpc::server;
using header::SeqNum;
using header::VarHeader;
using header::VarKey;
using header::VarKeyKind;
using standard_icd::ERROR_KEY;
using standard_icd::PingEndpoint;
using velloc_schema::key::Key;
using Frame = std::vector<std::uint8_t>;

// The reply type equals the request type, but App's answer appends "!", so a reply body shows that
// the handler ran and that its result was encoded.
struct EchoEndpoint : Endpoint<"test/echo", std::string, std::string> {};
struct InTopic : Topic<"test/in", std::uint32_t> {};

using Endpoints = EndpointList<PingEndpoint, standard_icd::GetAllSchemasEndpoint, EchoEndpoint>;
// Built from the same Endpoints list that App passes to dispatch, so an index found in the table
// names the same endpoint in both. The lists hold 2 types, 3 endpoints, 1 device-bound topic and 2
// host-bound topics, which are the totals SchemaReport expects. Changing a list shifts the item
// indexes there.
constexpr DeviceSchemaTable TABLE =
    make_table<TypeList<standard_icd::SchemaTotals, Key>, Endpoints, TopicList<InTopic>,
               TopicList<standard_icd::GetAllSchemaDataTopic, standard_icd::LoggingTopic>>(
        VarKeyKind::Key2);
static_assert(request_keys_distinct(TABLE));

// A frame as the transport saw it go out.
struct Sent {
  VarHeader header;
  Frame body;
  // The kinds of key and sequence number are compared besides the headers themselves, so a reply
  // with the right values but the wrong width fails the test.
  friend bool operator==(const Sent& a, const Sent& b) {
    return a.header.key.kind() == b.header.key.kind() && a.header == b.header &&
           a.header.seq_no.kind() == b.header.seq_no.kind() && a.body == b.body;
  }
  friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
    os << header::debug_string(s.header) << " body";
    // The bytes are widened to int because a stream would print an 8-bit value as a character.
    for (std::uint8_t b : s.body) os << ' ' << int{b};
    return os;
  }
};

// Held by shared_ptr in the transports and in App. The server is moved into its task and destroyed
// there, so the test can read the outcome only through its own reference to the script.
struct WireScript {
  std::deque<Frame> incoming;                    // taken in order; then the link ends
  std::vector<Sent> sent;                        // what went out
  // An empty function refuses nothing. A refused send leaves no entry in `sent`.
  std::function<bool(const VarHeader&)> refuse;  // sends it accepts fail
  std::size_t calls = 0;                         // handled requests
};

// Only Ended stops the loop on the receiving side; TooLarge costs one frame, and Refused is what a
// failed send yields.
enum class FakeError { Refused, Ended, TooLarge };

// Wraps a result that is already known in an awaitable. The parameter is taken by value, so it
// lives in the coroutine's frame and the caller's temporary may go.
rt::awaitable<std::expected<void, FakeError>> done(std::expected<void, FakeError> r) {
  co_return r;
}

class FakeTx {
 public:
  using Error = FakeError;
  explicit FakeTx(std::shared_ptr<WireScript> s) : script_(std::move(s)) {}

  // A plain function, not a coroutine: the refusal check, the encoding and the recording all
  // happen at the call, before anything is awaited. That keeps the WireTx rule that arguments are
  // encoded before the awaitable is returned.
  template <velloc::Described T>
  rt::awaitable<std::expected<void, FakeError>> send(const VarHeader& h, const T& message) {
    if (script_->refuse && script_->refuse(h)) return done(std::unexpected(FakeError::Refused));
    script_->sent.push_back(Sent{h, *velloc::ser::serialize_with_flavor(message)});
    return done({});
  }
  // Completes the WireTx concept. It goes through send, so `refuse` applies to log lines too; the
  // number stays 0 here.
  rt::awaitable<std::expected<void, FakeError>> send_log_str(VarKeyKind w, std::string_view t) {
    VarHeader h{VarKey(standard_icd::LoggingTopic::TOPIC_KEY).shrunk_to(w), SeqNum::seq4(0)};
    return send(h, std::string(t));
  }

 private:
  std::shared_ptr<WireScript> script_;
};

class FakeRx {
 public:
  using Error = FakeError;
  explicit FakeRx(std::shared_ptr<WireScript> s) : script_(std::move(s)) {}

  // An empty script reports Ended, which is how each serve call comes to its end.
  rt::awaitable<std::expected<std::size_t, FakeError>> receive(std::span<std::uint8_t> buf) {
    if (script_->incoming.empty()) co_return std::unexpected(FakeError::Ended);
    Frame f = std::move(script_->incoming.front());
    // Removed before the length check, so a too long frame is lost just once. Left in the queue,
    // it would be received again without end, since the loop carries on after TooLarge.
    script_->incoming.pop_front();
    if (f.size() > buf.size()) co_return std::unexpected(FakeError::TooLarge);
    std::copy(f.begin(), f.end(), buf.begin());
    co_return f.size();
  }
  static bool link_ended(FakeError e) { return e == FakeError::Ended; }

 private:
  std::shared_ptr<WireScript> script_;
};

// The device under test. The endpoint tag in the first parameter selects the overload; there is
// none for GetAllSchemasEndpoint, which is answered without the application's help.
struct App {
  std::shared_ptr<WireScript> script;
  std::uint32_t answer(PingEndpoint, std::uint32_t v) {
    // Counted before the reply is sent, so a call whose reply is refused still shows.
    ++script->calls;
    return v;
  }
  std::string answer(EchoEndpoint, std::string s) {
    ++script->calls;
    return s + "!";
  }
  template <server::WireTx Tx>
  rt::awaitable<std::expected<void, typename Tx::Error>> handle(Sender<Tx>& s, const VarHeader& h,
                                                                std::span<const std::uint8_t> b) {
    return dispatch(Endpoints{}, *this, s, TABLE, h, b);
  }
};

// Runs a server with a 1024-byte buffer over the script until the loop ends.
void serve(const std::shared_ptr<WireScript>& script) {
  // The sender's width is Key2, so expected keys are built with k2. Round brackets give the frame
  // 1024 bytes of room, the limit the length cases are built around.
  Server<FakeTx, FakeRx, App> server(Sender<FakeTx>(FakeTx(script), VarKeyKind::Key2),
                                     FakeRx(script), Frame(1024), App{script});
  // run takes the server by value, so it is moved in; `server` must not be used afterwards.
  rt::block_on(decltype(server)::run(std::move(server)));
}

// Uses the same encoder as FakeTx::send, so expected and sent bodies can be compared byte by byte.
template <class T>
Frame encoded(const T& v) {
  return *velloc::ser::serialize_with_flavor(v);
}

// Puts the body right behind the header, whose length depends on the widths chosen: a 2-byte key
// and a 1-byte sequence number take 4 bytes with the flags byte.
Frame request(VarKey key, SeqNum seq, const Frame& body) {
  Frame f = VarHeader{key, seq}.write_to_vec();
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

VarKey k2(Key k) { return VarKey(k).shrunk_to(VarKeyKind::Key2); }

Sent out(Key key, SeqNum seq, Frame body) { return Sent{{k2(key), seq}, std::move(body)}; }
// An error without fields is encoded as its variant index alone, hence the one-byte body.
Sent error_out(SeqNum seq, std::uint8_t variant) { return out(ERROR_KEY, seq, Frame{variant}); }

const Frame PING_7 = encoded(std::uint32_t{7});
// Positions in WireError's variant list, counted from 0 with FrameTooLong first; they must follow
// any change of that order.
constexpr std::uint8_t DESER_FAILED = 2, SER_FAILED = 3, UNKNOWN_KEY = 4, KEY_TOO_SMALL = 6;

TEST(ServerLoop, AnswersEachKindOfFrame) {
  const Key ping = PingEndpoint::REQ_KEY;
  // 1018 zero bytes. With the 10 header bytes of an 8-byte key and a 1-byte sequence number the
  // frame has 1028 bytes, more than the buffer's 1024.
  Frame long_body(1025 - 7, 0);
  struct Case {
    const char* name;
    std::vector<Frame> in;
    std::vector<Sent> want;
  };
  Frame ping_extra = PING_7;
  ping_extra.push_back(0xAA);
  // `want` is the complete output, so an unexpected extra reply fails a case as well. In the
  // dropped-frames case the closing ping proves that the loop went on. The last case fills the
  // buffer exactly: 4 header bytes, 2 for the string's length and 1018 characters make 1024. Its
  // reply is one byte longer, since the buffer limits incoming frames only.
  const std::vector<Case> cases{
      {"8-byte key: reply folded to 2 bytes, same sequence number",
       {request(VarKey(ping), SeqNum::seq4(9), PING_7)},
       {out(PingEndpoint::RESP_KEY, SeqNum::seq4(9), PING_7)}},
      {"4-byte key and 1-byte sequence number",
       {request(VarKey(ping).shrunk_to(VarKeyKind::Key4), SeqNum::seq1(200), PING_7)},
       {out(PingEndpoint::RESP_KEY, SeqNum::seq1(200), PING_7)}},
      {"2-byte key and 2-byte sequence number",
       {request(k2(ping), SeqNum::seq2(0xBEEF), PING_7)},
       {out(PingEndpoint::RESP_KEY, SeqNum::seq2(0xBEEF), PING_7)}},
      {"1-byte key is too small",
       {request(VarKey(ping).shrunk_to(VarKeyKind::Key1), SeqNum::seq1(3), PING_7)},
       {error_out(SeqNum::seq1(3), KEY_TOO_SMALL)}},
      {"unknown key",
       {request(VarKey(Key2{{0x12, 0x34}}), SeqNum::seq4(1), PING_7)},
       {error_out(SeqNum::seq4(1), UNKNOWN_KEY)}},
      {"body does not decode",
       {request(VarKey(ping), SeqNum::seq4(2), Frame{0x80})},
       {error_out(SeqNum::seq4(2), DESER_FAILED)}},
      {"bytes after the value are ignored",
       {request(VarKey(ping), SeqNum::seq4(2), ping_extra)},
       {out(PingEndpoint::RESP_KEY, SeqNum::seq4(2), PING_7)}},
      {"empty frame, bad flags, short header and a too long frame are dropped unanswered",
       {Frame{}, Frame{0x01, 0x00, 0x00}, Frame{0x30, 0, 0}, Frame{0x40, 1},
        request(VarKey(ping), SeqNum::seq1(1), long_body),
        request(k2(ping), SeqNum::seq1(5), PING_7)},
       {out(PingEndpoint::RESP_KEY, SeqNum::seq1(5), PING_7)}},
      {"a frame exactly as long as the buffer is served",
       {request(k2(EchoEndpoint::REQ_KEY), SeqNum::seq1(1),
                encoded(std::string(1024 - 4 - 2, 'x')))},
       {out(EchoEndpoint::RESP_KEY, SeqNum::seq1(1), encoded(std::string(1024 - 6, 'x') + "!"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script and server for each case, so nothing carries over.
    auto script = std::make_shared<WireScript>();
    script->incoming.assign(c.in.begin(), c.in.end());
    serve(script);
    EXPECT_EQ(script->sent, c.want);
  }
}

TEST(ServerLoop, FailedSends) {
  const Frame echo =
      request(VarKey(EchoEndpoint::REQ_KEY), SeqNum::seq2(4), encoded(std::string("a")));
  const Frame ping = request(VarKey(PingEndpoint::REQ_KEY), SeqNum::seq2(5), PING_7);
  {
    SCOPED_TRACE("a refused reply is followed by SerFailed, and the loop goes on");
    auto script = std::make_shared<WireScript>();
    script->incoming = {echo, ping};
    // Matches only the echo reply, so the error reply that follows it gets through.
    script->refuse = [](const VarHeader& h) { return h.key == k2(EchoEndpoint::RESP_KEY); };
    serve(script);
    EXPECT_EQ(script->sent,
              (std::vector<Sent>{error_out(SeqNum::seq2(4), SER_FAILED),
                                 out(PingEndpoint::RESP_KEY, SeqNum::seq2(5), PING_7)}));
    // Both handlers ran once: a refused reply does not make the request run again.
    EXPECT_EQ(script->calls, 2u);
  }
  {
    SCOPED_TRACE("when the error reply fails too, the loop ends");
    auto script = std::make_shared<WireScript>();
    script->incoming = {echo, ping};
    // The echo reply is refused, then the SerFailed reply too, and that second failure is what
    // handle returns to the loop.
    script->refuse = [](const VarHeader&) { return true; };
    serve(script);
    EXPECT_TRUE(script->sent.empty());
    // The ping was never received, so the loop stopped after the first frame.
    EXPECT_EQ(script->incoming.size(), 1u);
  }
  {
    SCOPED_TRACE("an error reply that fails ends the loop");
    auto script = std::make_shared<WireScript>();
    // The key matches no endpoint, so the first send attempted is already an error reply.
    script->incoming = {request(VarKey(Key2{{1, 2}}), SeqNum::seq1(1), {}), ping};
    script->refuse = [](const VarHeader& h) { return h.key == k2(ERROR_KEY); };
    serve(script);
    EXPECT_TRUE(script->sent.empty());
    EXPECT_EQ(script->incoming.size(), 1u);
  }
}

std::vector<standard_icd::OwnedSchemaData> schema_items(const std::vector<Sent>& sent) {
  std::vector<standard_icd::OwnedSchemaData> items;
  // Leaves out the last frame, the totals reply, which is not a stream item. Writing i + 1 <
  // size() also avoids the wrap-around of size() - 1 when nothing was sent.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i].header.key, k2(standard_icd::GetAllSchemaDataTopic::TOPIC_KEY));
    EXPECT_EQ(sent[i].header.seq_no.kind(), header::SeqNumKind::Seq2);
    items.push_back(*velloc::de::from_bytes<standard_icd::OwnedSchemaData>(sent[i].body));
  }
  return items;
}

TEST(ServerLoop, SchemaReport) {
  using standard_icd::SchemaTotals;
  // The request type is Unit, so the body is empty.
  const Frame get =
      request(VarKey(standard_icd::GetAllSchemasEndpoint::REQ_KEY), SeqNum::seq4(77), {});
  auto script = std::make_shared<WireScript>();
  script->incoming = {get};
  serve(script);
  // Types, endpoints, host-bound topics, then device-bound topics, numbered 0 to 7.
  ASSERT_EQ(script->sent.size(), 9u);
  // 2 types, 3 endpoints, 2 host-bound topics and 1 device-bound topic make 8 items; the ninth
  // frame is the totals reply.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(script->sent[i].header.seq_no.value(), i);
  auto items = schema_items(script->sent);
  namespace owned = velloc_schema::schema::owned;
  // std::get throws if the item is of another kind, so these lines check the order of the stream
  // as well as its content.
  EXPECT_EQ(std::get<owned::OwnedNamedType>(items[0]).name, "SchemaTotals");
  EXPECT_EQ(std::get<owned::OwnedNamedType>(items[1]).name, "Key");
  EXPECT_EQ(std::get<standard_icd::SchemaEndpoint>(items[2]),
            (standard_icd::SchemaEndpoint{"velloc-rpc/ping", PingEndpoint::REQ_KEY,
                                          PingEndpoint::RESP_KEY}));
  EXPECT_EQ(std::get<standard_icd::SchemaEndpoint>(items[4]).path, "test/echo");
  // Index 5 follows the 2 types and 3 endpoints; the device-bound topic comes after the 2
  // host-bound ones, at 7.
  EXPECT_EQ(std::get<standard_icd::SchemaTopic>(items[5]),
            (standard_icd::SchemaTopic{"velloc-rpc/schema/data",
                                       standard_icd::GetAllSchemaDataTopic::TOPIC_KEY,
                                       standard_icd::TopicDirection::ToClient}));
  EXPECT_EQ(std::get<standard_icd::SchemaTopic>(items[7]),
            (standard_icd::SchemaTopic{"test/in", InTopic::TOPIC_KEY,
                                       standard_icd::TopicDirection::ToServer}));
  // The totals list device-bound topics before host-bound ones, 1 then 2, although the stream
  // sends them the other way round.
  EXPECT_EQ(script->sent[8], out(standard_icd::GetAllSchemasEndpoint::RESP_KEY, SeqNum::seq4(77),
                                 encoded(SchemaTotals{2, 3, 1, 2, 0})));

  // Failed items are counted and skipped; their numbers are used up.
  script = std::make_shared<WireScript>();
  script->incoming = {get};
  // Refuses items 0, 3 and 6. The kind check confines this to the stream, as the totals reply
  // carries the request's 4-byte number.
  script->refuse = [](const VarHeader& h) {
    return h.seq_no.kind() == header::SeqNumKind::Seq2 && h.seq_no.value() % 3 == 0;
  };
  serve(script);
  // Five items, numbered 1, 2, 4, 5 and 7, and the totals.
  ASSERT_EQ(script->sent.size(), 6u);
  EXPECT_EQ(script->sent[0].header.seq_no.value(), 1u);
  EXPECT_EQ(script->sent[4].header.seq_no.value(), 7u);
  // The first four counts are unchanged by the failures; only the last one rises to 3.
  EXPECT_EQ(script->sent[5].body, encoded(SchemaTotals{2, 3, 1, 2, 3}));

  // A totals reply that fails ends the loop, with no SerFailed after it.
  script = std::make_shared<WireScript>();
  // The second request is there to show whether the loop still reads after the failure.
  script->incoming = {get, get};
  script->refuse = [](const VarHeader& h) {
    return h.key == k2(standard_icd::GetAllSchemasEndpoint::RESP_KEY);
  };
  serve(script);
  // All 8 items went out and neither a totals reply nor an error reply followed them.
  EXPECT_EQ(script->sent.size(), 8u);
  EXPECT_EQ(script->incoming.size(), 1u);
}

TEST(ServerTable, MatchesByFoldedKey) {
  // 2 is the position of EchoEndpoint in Endpoints. Wider keys are folded to the table's 2 bytes
  // before comparing; a 1-byte key cannot be widened, hence KeyTooSmall below.
  EXPECT_EQ(*match_endpoint(TABLE, VarKey(EchoEndpoint::REQ_KEY)), 2u);
  EXPECT_EQ(*match_endpoint(TABLE, k2(EchoEndpoint::REQ_KEY)), 2u);
  EXPECT_EQ(match_endpoint(TABLE, VarKey(Key1{1})).error(),
            standard_icd::WireError(standard_icd::KeyTooSmall{}));
  // Folded to one byte, the width of a table of one-byte keys, every width is accepted.
  DeviceSchemaTable narrow = TABLE;
  // Only the width differs from TABLE.
  narrow.min_key_width = VarKeyKind::Key1;
  EXPECT_EQ(*match_endpoint(narrow, VarKey(EchoEndpoint::REQ_KEY).shrunk_to(VarKeyKind::Key1)), 2u);
  EXPECT_EQ(distinct_request_folds(TABLE, VarKeyKind::Key8), 3u);
}

}  // namespace
