#include "velloc_rpc/host_client/host_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

namespace hct = velloc_rpc::host_client::testing;
using namespace velloc_rpc;
using namespace velloc_rpc::host_client;
using namespace std::chrono_literals;
using hct::Frame;
using hct::frame;
using hct::make_link;
using header::SeqNum;
using header::VarHeader;
using header::VarKey;
using header::VarKeyKind;
using standard_icd::PingEndpoint;
using velloc_schema::key::Key;

// Built by a function: GCC 12 cannot brace-initialise a key's array inside a co_await expression.
const Frame ONE_TWO{1, 2};
VarKey vk(const Key& k) { return VarKey(k); }

// ASSERT_* returns from the function; coroutines co_return instead.
#define CO_ASSERT_TRUE(c)                     \
  if (!(c)) {                                 \
    ADD_FAILURE() << "expected true: " << #c; \
    co_return;                                \
  }

const Key TOPIC = velloc_schema::key::key_for<std::uint32_t>("dev/counter");
const Key OTHER = velloc_schema::key::key_for<std::string>("dev/other");
struct Other : Topic<"dev/other", std::string> {};

TEST(HostClient, RequestsMatchTheirRepliesWhateverTheOrder) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    auto a = rt::spawn(link.client.send_resp<PingEndpoint>(1));
    auto b = rt::spawn(link.client.send_resp<PingEndpoint>(2));
    auto r1 = co_await link.device.next();
    auto r2 = co_await link.device.next();
    // Typed requests carry 8-byte keys and 4-byte sequence numbers from the shared counter.
    EXPECT_EQ(r1->header.key.kind(), VarKeyKind::Key8);
    EXPECT_EQ(r1->header.seq_no.kind(), header::SeqNumKind::Seq4);
    EXPECT_NE(r1->header.seq_no.value(), r2->header.seq_no.value());
    EXPECT_EQ(r1->header.key, vk(PingEndpoint::REQ_KEY));
    // Answer the second first, echoing each body plus 100.
    std::vector<std::optional<RpcFrame>*> order{&r2, &r1};
    for (auto* r : order) {
      std::uint32_t v = *velloc::de::from_bytes<std::uint32_t>((*r)->body);
      co_await link.device.reply(**r, PingEndpoint::RESP_KEY, VarKeyKind::Key8, v + 100);
    }
    EXPECT_EQ(*co_await a.join(), 101u);
    EXPECT_EQ(*co_await b.join(), 102u);
  }());
}

TEST(HostClient, AdoptsTheKeyWidthOfTheReplies) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    EXPECT_EQ(link.client.key_width(), VarKeyKind::Key8);
    auto a = rt::spawn(link.client.send_resp<PingEndpoint>(7));
    auto r = co_await link.device.next();
    EXPECT_EQ(r->header.key.kind(), VarKeyKind::Key8);
    co_await link.device.reply(*r, PingEndpoint::RESP_KEY, VarKeyKind::Key2, std::uint32_t{7});
    EXPECT_EQ(*co_await a.join(), 7u);
    EXPECT_EQ(link.client.key_width(), VarKeyKind::Key2);

    // The next request goes out folded; an error reply in one byte is matched and adopted too.
    auto b = rt::spawn(link.client.send_resp<PingEndpoint>(8));
    r = co_await link.device.next();
    EXPECT_EQ(r->header.key.kind(), VarKeyKind::Key2);
    EXPECT_EQ(r->header.key, vk(PingEndpoint::REQ_KEY));
    co_await link.device.error(*r, VarKeyKind::Key1, standard_icd::UnknownKey{});
    auto err = co_await b.join();
    EXPECT_EQ(err.error(), RequestError::device_error(standard_icd::UnknownKey{}));
    EXPECT_EQ(link.client.key_width(), VarKeyKind::Key1);

    // Raw requests keep the caller's sequence number; the reply comes back in the device's widths.
    RpcFrame raw{{PingEndpoint::REQ_KEY, SeqNum::seq1(200)}, {0x05}};
    auto c = rt::spawn(link.client.send_resp_raw(raw, PingEndpoint::RESP_KEY));
    r = co_await link.device.next();
    EXPECT_EQ(r->header.seq_no.kind(), header::SeqNumKind::Seq1);
    EXPECT_EQ(r->header.seq_no.value(), 200u);
    EXPECT_EQ(r->header.key.kind(), VarKeyKind::Key1);
    co_await link.device.send_msg(PingEndpoint::RESP_KEY, VarKeyKind::Key4, SeqNum::seq4(200),
                                  std::uint32_t{5});
    auto reply = co_await c.join();
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.key.kind(), VarKeyKind::Key4);
    EXPECT_EQ(reply->header.seq_no.kind(), header::SeqNumKind::Seq4);
    EXPECT_EQ(reply->body, (Frame{0x05}));
    EXPECT_EQ(link.client.key_width(), VarKeyKind::Key4);
  }());
}

TEST(HostClient, ErrorsOfRequests) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    // An error reply with an empty body, and a typed reply that does not decode.
    auto a = rt::spawn(link.client.send_resp<PingEndpoint>(1));
    auto r = co_await link.device.next();
    RpcFrame empty_error{{standard_icd::ERROR_KEY, r->header.seq_no}, {}};
    co_await link.device.send(empty_error);
    EXPECT_EQ((co_await a.join()).error(),
              RequestError::decode(velloc::error::Error::DeserializeUnexpectedEnd));
    auto b = rt::spawn(link.client.send_resp<PingEndpoint>(1));
    r = co_await link.device.next();
    RpcFrame bad_reply{{PingEndpoint::RESP_KEY, r->header.seq_no}, {0xFF}};
    co_await link.device.send(bad_reply);
    EXPECT_EQ((co_await b.join()).error(),
              RequestError::decode(velloc::error::Error::DeserializeUnexpectedEnd));
    EXPECT_EQ(debug_string(RequestError::device_error(standard_icd::FrameTooShort{1})),
              std::string("DeviceError(FrameTooShort(FrameTooShort { len: 1 }))"));

    // A second request for an equal header fails at once, as a sequence number in use (not a
    // closed connection), and is not sent; so does one for another response key under the same
    // number, whose error reply could not be told from the first one's.
    RpcFrame same{{PingEndpoint::REQ_KEY, SeqNum::seq4(77)}, {0x01}};
    auto first = rt::spawn(link.client.send_resp_raw(same, PingEndpoint::RESP_KEY));
    auto got = co_await link.device.next();
    RpcFrame same_short{{PingEndpoint::REQ_KEY, SeqNum::seq1(77)}, {0x02}};
    EXPECT_EQ((co_await link.client.send_resp_raw(same_short, PingEndpoint::RESP_KEY)).error(),
              RequestError::seq_no_in_use());
    RpcFrame other_key{{OTHER, SeqNum::seq2(77)}, {0x03}};
    EXPECT_EQ((co_await link.client.send_resp_raw(other_key, OTHER)).error(),
              RequestError::seq_no_in_use());
    EXPECT_EQ(debug_string(RequestError::seq_no_in_use()), "SeqNoInUse");
    co_await link.device.reply(*got, PingEndpoint::RESP_KEY, VarKeyKind::Key8, std::uint32_t{1});
    EXPECT_TRUE(co_await first.join());
    // The next frame the device sees is the next request, not the refused one.
    auto c = rt::spawn(link.client.send_resp<PingEndpoint>(9));
    r = co_await link.device.next();
    EXPECT_EQ(r->body, (Frame{0x09}));
    co_await link.device.reply(*r, PingEndpoint::RESP_KEY, VarKeyKind::Key8, std::uint32_t{9});
    EXPECT_TRUE(co_await c.join());
  }());
}

TEST(HostClient, AReplyIsAwaitedBeforeItsRequestIsSent) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    const VarHeader header{PingEndpoint::REQ_KEY, SeqNum::seq2(300)};
    // Registered, nothing sent: an equal header is refused meanwhile, before it could be sent.
    {
      auto pending = link.client.expect_reply(header, PingEndpoint::RESP_KEY);
      EXPECT_TRUE(pending);
      EXPECT_EQ(link.client.expect_reply(header, PingEndpoint::RESP_KEY).error(),
                RequestError::seq_no_in_use());
    }
    // Withdrawn unsent, the number is free again.
    auto pending = link.client.expect_reply(header, PingEndpoint::RESP_KEY);
    EXPECT_TRUE(pending);
    if (!pending) co_return;
    // A reply under the header that comes before the request has gone (a late one to an earlier
    // request under the number) is not this request's: it is not taken for its reply.
    co_await link.device.send_msg(PingEndpoint::RESP_KEY, VarKeyKind::Key8, header.seq_no,
                                  std::uint32_t{222});
    EXPECT_TRUE(co_await hct::ping_through(link));
    auto sent = rt::spawn(pending->send(RpcFrame{header, {0x04}}));
    auto r = co_await link.device.next();
    EXPECT_EQ(r->header, header);
    co_await link.device.reply(*r, PingEndpoint::RESP_KEY, VarKeyKind::Key8, std::uint32_t{4});
    const auto reply = co_await sent.join();
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(*velloc::de::from_bytes<std::uint32_t>(reply->body), 4u);
    link.client.close();
    EXPECT_EQ(link.client.expect_reply(header, PingEndpoint::RESP_KEY).error(),
              RequestError::connection_closed());
  }());
}

TEST(HostClient, SequenceCounterWraps) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    link.context->seq_counter.store(0xFFFFFFFF);
    for (std::uint32_t expect : {0xFFFFFFFFu, 0u}) {
      auto a = rt::spawn(link.client.send_resp<PingEndpoint>(3));
      auto r = co_await link.device.next();
      EXPECT_EQ(r->header.seq_no.value(), expect);
      co_await link.device.reply(*r, PingEndpoint::RESP_KEY, VarKeyKind::Key8, std::uint32_t{3});
      EXPECT_TRUE(co_await a.join());
    }
  }());
}

TEST(HostClient, CloseFailsWaitingAndLaterOperations) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    auto sub = co_await link.client.subscribe_multi_raw(TOPIC, 4);
    CO_ASSERT_TRUE(sub);
    auto a = rt::spawn(link.client.send_resp<PingEndpoint>(1));
    co_await link.device.next();
    link.client.close();
    link.client.close();
    EXPECT_EQ((co_await a.join()).error(), RequestError::connection_closed());
    co_await link.client.wait_closed();
    EXPECT_EQ((co_await link.client.send_resp<PingEndpoint>(1)).error(),
              RequestError::connection_closed());
    EXPECT_FALSE(co_await link.client.publish_raw(frame(TOPIC, SeqNum::seq1(0), Frame{})));
    EXPECT_EQ((co_await sub->recv()).error(), SubscriptionRecvError::io_closed());
    EXPECT_FALSE(co_await link.client.subscribe_multi_raw(TOPIC, 4));
  }());
}

TEST(HostClient, PublishFoldsTheKeyAndKeepsTheSequenceNumber) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    EXPECT_TRUE(co_await link.client.publish_raw(frame(OTHER, SeqNum::seq2(513), ONE_TWO)));
    auto f = co_await link.device.next();
    EXPECT_EQ(f->header.key.kind(), VarKeyKind::Key8);
    EXPECT_EQ(f->header.seq_no.kind(), header::SeqNumKind::Seq2);
    EXPECT_EQ(f->body, ONE_TWO);
    link.context->key_width.store(VarKeyKind::Key2);
    EXPECT_TRUE(co_await link.client.publish_raw(frame(OTHER, SeqNum::seq2(514), Frame{})));
    f = co_await link.device.next();
    EXPECT_EQ(f->header.key.kind(), VarKeyKind::Key2);
    EXPECT_EQ(f->header.key, vk(OTHER));
  }());
}

TEST(HostClient, PublishWaitingForRoomEndsWhenTheClientClosesOrItsCallerGivesUp) {
  rt::block_on([]() -> rt::awaitable<void> {
    for (bool gives_up : {false, true}) {
      // One slot in the client's queue, one in the link: the third publish waits.
      auto link = make_link(true, 1, 1);
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(co_await link.client.publish_raw(frame(OTHER, SeqNum::seq1(0), Frame{})));
      }
      rt::WaitQueue give_up;
      auto waiting =
          rt::spawn(link.client.publish_raw(frame(OTHER, SeqNum::seq1(1), Frame{}), &give_up));
      co_await rt::sleep(10ms);
      EXPECT_FALSE(waiting.is_finished());
      if (gives_up) {
        give_up.close();
      } else {
        link.client.close();
      }
      EXPECT_FALSE(co_await waiting.join());
      if (!gives_up) continue;
      // Given up, it was not queued: the device gets the three before it, and the connection goes
      // on.
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ((co_await link.device.next())->header.seq_no.value(), 0u);
      EXPECT_TRUE(co_await hct::ping_through(link));
    }
  }());
}

// Stops waiting for a pending reply, the request still waiting for room in the outgoing queue,
// in it, or sent: by its canceller, or by a deadline that cancels the waiting coroutine.
rt::awaitable<std::expected<RpcFrame, RequestError>> give_up(
    PendingReply pending, RpcFrame request, const PendingReply::Canceller& canceller,
    bool by_deadline, std::optional<RpcFrame>& seen_by_device, hct::ScriptedDevice& device) {
  auto waiting =
      rt::spawn([](PendingReply p, RpcFrame r,
                   bool by_deadline) -> rt::awaitable<std::expected<RpcFrame, RequestError>> {
        if (!by_deadline) co_return co_await p.send(std::move(r));
        auto raced = co_await rt::race(p.send(std::move(r)), rt::sleep(100ms));
        if (raced.index() == 0) co_return std::move(std::get<0>(raced));
        co_return std::unexpected(RequestError::connection_closed());
      }(std::move(pending), std::move(request), by_deadline));
  if (seen_by_device) {
    seen_by_device = co_await device.next();
  } else {
    co_await rt::sleep(10ms);
  }
  if (!by_deadline) {
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_TRUE(canceller.cancel());
  }
  auto result = co_await waiting.join();
  EXPECT_FALSE(canceller.cancel());
  co_return result;
}

// A request whose caller stops waiting for its reply: one that has not gone by then is never sent,
// and its number is free at once; one that has gone keeps its number in use (a request under it
// is refused) until the device answers it late, a reply that reaches nobody, and then the number
// serves again, each request getting its own reply.
TEST(HostClient, ARequestGivenUpLeavesItsLateReplyToNobody) {
  enum class Stage { WaitingForRoom, Queued, Sent };
  const struct {
    const char* name;
    Stage stage;
    bool by_deadline;
  } cases[] = {
      {"waiting for room, cancelled", Stage::WaitingForRoom, false},
      {"in the queue, cancelled", Stage::Queued, false},
      {"in the queue, past a deadline", Stage::Queued, true},
      {"sent, cancelled", Stage::Sent, false},
      {"sent, past a deadline", Stage::Sent, true},
  };
  rt::block_on([&]() -> rt::awaitable<void> {
    const VarHeader header{PingEndpoint::REQ_KEY, SeqNum::seq1(7)};
    for (const auto& k : cases) {
      // One frame in the link, one in the send worker: with `ahead` frames before it, the request
      // waits in the outgoing queue (depth 2) or for room in it (depth 1).
      const int ahead = k.stage == Stage::Sent ? 0 : (k.stage == Stage::Queued ? 2 : 3);
      auto link = make_link(true, 1, k.stage == Stage::Queued ? 2 : 1);
      for (int i = 0; i < ahead; ++i) {
        EXPECT_TRUE(co_await link.client.publish_raw(frame(OTHER, SeqNum::seq1(0), Frame{})));
      }
      auto pending = link.client.expect_reply(header, PingEndpoint::RESP_KEY);
      CO_ASSERT_TRUE(pending);
      const PendingReply::Canceller canceller = pending->canceller();
      std::optional<RpcFrame> request;
      if (k.stage == Stage::Sent) request.emplace();
      RpcFrame seven{header, {0x07}};
      const auto result = co_await give_up(std::move(*pending), std::move(seven), canceller,
                                           k.by_deadline, request, link.device);
      EXPECT_EQ(result.error(), RequestError::connection_closed()) << k.name;
      EXPECT_EQ(link.context->wait_map.size(), 0u) << k.name;
      if (k.stage == Stage::Sent) {
        CO_ASSERT_TRUE(request);
        EXPECT_EQ(request->header, header) << k.name;
        // In use until the device answers: under either key (every request waits for the error
        // reply too).
        EXPECT_EQ(link.client.expect_reply(header, PingEndpoint::RESP_KEY).error(),
                  RequestError::seq_no_in_use());
        EXPECT_EQ(link.client.expect_reply(VarHeader{OTHER, SeqNum::seq4(7)}, OTHER).error(),
                  RequestError::seq_no_in_use());
        co_await link.device.reply(*request, PingEndpoint::RESP_KEY, VarKeyKind::Key8,
                                   std::uint32_t{222});
        EXPECT_TRUE(co_await hct::ping_through(link)) << k.name;
      } else {
        // The device gets what waited before the request, never the request.
        for (int i = 0; i < ahead; ++i) {
          EXPECT_EQ((co_await link.device.next())->header.key, vk(OTHER)) << k.name;
        }
      }
      EXPECT_EQ(link.context->wait_map.held(), 0u) << k.name;
      auto again =
          rt::spawn(link.client.send_resp_raw(RpcFrame{header, {0x08}}, PingEndpoint::RESP_KEY));
      auto next = co_await link.device.next();
      CO_ASSERT_TRUE(next);
      EXPECT_EQ(next->body, Frame{0x08}) << k.name;
      co_await link.device.reply(*next, PingEndpoint::RESP_KEY, VarKeyKind::Key8, std::uint32_t{8});
      auto reply = co_await again.join();
      CO_ASSERT_TRUE(reply);
      EXPECT_EQ(*velloc::de::from_bytes<std::uint32_t>(reply->body), 8u) << k.name;
    }
  }());
}

// A device that never answers the requests given up leaves at most MAX_HELD_REPLIES numbers in use
// on its connection: past that, the one held longest is free again.
TEST(HostClient, NumbersHeldForLateRepliesAreBounded) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    const auto header = [](std::uint32_t seq) {
      return VarHeader{PingEndpoint::REQ_KEY, SeqNum::seq4(seq)};
    };
    for (std::uint32_t seq = 0; seq <= HostContext::MAX_HELD_REPLIES; ++seq) {
      auto pending = link.client.expect_reply(header(seq), PingEndpoint::RESP_KEY);
      CO_ASSERT_TRUE(pending);
      std::optional<RpcFrame> request(std::in_place);
      const PendingReply::Canceller canceller = pending->canceller();
      RpcFrame empty{header(seq), {}};
      co_await give_up(std::move(*pending), std::move(empty), canceller, false, request,
                       link.device);
    }
    EXPECT_EQ(link.context->wait_map.held(), HostContext::MAX_HELD_REPLIES);
    EXPECT_TRUE(link.client.expect_reply(header(0), PingEndpoint::RESP_KEY));
    EXPECT_EQ(link.client.expect_reply(header(1), PingEndpoint::RESP_KEY).error(),
              RequestError::seq_no_in_use());
    // The connection's end lets them all go.
    link.client.close();
    for (int i = 0; i < 1000 && link.context->wait_map.held() > 0; ++i) co_await rt::sleep(5ms);
    EXPECT_EQ(link.context->wait_map.held(), 0u);
  }());
}

// Sends `n` topic frames numbered from `from`, then answers a ping, so that once the ping returns
// every frame has been delivered.
rt::awaitable<void> publish_then_sync(hct::Link& link, std::uint32_t from, std::uint32_t n,
                                      Key key = TOPIC) {
  for (std::uint32_t i = from; i < from + n; ++i) {
    co_await link.device.send_msg(key, VarKeyKind::Key8, SeqNum::seq4(i), i);
  }
  EXPECT_TRUE(co_await hct::ping_through(link));
}

TEST(HostClient, SubscriptionsShareAChannelAndReportLag) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    auto s16 = co_await link.client.subscribe_multi_raw(TOPIC, 16);
    auto s64 = co_await link.client.subscribe_multi_raw(TOPIC, 64);  // joins: the ring stays 16
    CO_ASSERT_TRUE(s16 && s64);
    co_await publish_then_sync(link, 0, 20);
    std::vector<RawMultiSubscription*> both{&*s16, &*s64};
    for (RawMultiSubscription* s : both) {
      EXPECT_EQ((co_await s->recv()).error(), SubscriptionRecvError::lagged(4));
      for (std::uint32_t i = 4; i < 20; ++i) {
        auto f = co_await s->recv();
        CO_ASSERT_TRUE(f);
        EXPECT_EQ(f->header.seq_no.value(), i);
      }
    }
    EXPECT_EQ(debug_string(SubscriptionRecvError::lagged(4)), std::string("Lagged(4)"));

    // A first subscription of depth 20 makes a ring of 32; a typed one skips bad bodies.
    auto s20 = co_await link.client.subscribe_multi_raw(OTHER, 20);
    co_await publish_then_sync(link, 0, 40, OTHER);  // u32 bodies do not decode as strings...
    EXPECT_EQ((co_await s20->recv()).error(), SubscriptionRecvError::lagged(8));
    auto typed = co_await link.client.subscribe_multi<Other>(4);
    co_await link.device.send_msg(OTHER, VarKeyKind::Key8, SeqNum::seq1(0), std::uint32_t{200});
    co_await link.device.send_msg(OTHER, VarKeyKind::Key2, SeqNum::seq1(1), std::string("hi"));
    EXPECT_EQ(*co_await typed->recv(), std::string("hi"));  // ...and 200 is no valid string
  }());
}

// The lines a device logs from the moment its connection opens wait for the first log
// subscription, however late it is taken: every client subscribes when it is made. A device that
// floods meanwhile is held to the ring, and the loss reads as lag.
TEST(HostClient, LogLinesFromTheStartWaitForTheFirstLogSubscription) {
  struct Case {
    const char* what;
    bool manual;  // made by new_manual_priv, else by new_from_channels
    std::uint32_t lines;
    std::uint64_t lost;
  };
  const Case cases[] = {
      {"one line, new_manual_priv", true, 1, 0},
      {"a few lines, new_from_channels", false, 3, 0},
      {"more than the ring holds", true, HostClient::LOG_DEPTH + 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> expected;
    if (c.lost > 0) expected.push_back(debug_string(SubscriptionRecvError::lagged(c.lost)));
    for (std::uint32_t i = static_cast<std::uint32_t>(c.lost); i < c.lines; ++i) {
      expected.push_back("line " + std::to_string(i));
    }
    expected.push_back("later");
    rt::block_on(
        [](const Case& c, const std::vector<std::string>& expected) -> rt::awaitable<void> {
          auto link = make_link(c.manual);
          for (std::uint32_t i = 0; i < c.lines; ++i) {
            const std::string line = "line " + std::to_string(i);
            co_await link.device.send_msg(standard_icd::LoggingTopic::TOPIC_KEY, VarKeyKind::Key1,
                                          SeqNum::seq4(i), line);
          }
          EXPECT_TRUE(co_await hct::ping_through(link));  // every line has been routed
          auto logs = co_await link.client.subscribe_logs();
          auto later = co_await link.client.subscribe_logs();  // sees the lines from then on
          CO_ASSERT_TRUE(logs && later);
          const std::string last = "later";
          co_await link.device.send_msg(standard_icd::LoggingTopic::TOPIC_KEY, VarKeyKind::Key8,
                                        SeqNum::seq4(0), last);
          std::vector<std::string> got;
          for (;;) {
            auto line = co_await logs->recv();
            got.push_back(line ? *line : debug_string(line.error()));
            if (line == last) break;
          }
          EXPECT_EQ(got, expected);
          EXPECT_EQ(co_await later->recv(), last);
          link.client.close();
          EXPECT_FALSE(co_await link.client.subscribe_logs());
        }(c, expected));
  }
}

// What a device publishes from the moment its connection opens waits for the first
// subscribe_topics, however late it comes: each subscription starts with the messages of its key,
// and frames no one asks for (another key, a reply nobody awaits) go with the keeping. Only what
// neither a subscription nor a request takes is kept, so a busy subscription meanwhile (the schema
// report's items, say) pushes nothing out. A flood is held to the ring, and the subscription whose
// messages were overwritten reads their number as lag. Later subscriptions see what comes after
// them.
TEST(HostClient, TopicMessagesFromTheStartWaitForTheFirstTopicSubscriptions) {
  struct Case {
    const char* what;
    bool manual;  // made by new_manual_priv, else by new_from_channels
    std::uint32_t messages;
    std::uint32_t subscribed;  // sent after them on a key with a subscription
  };
  const Case cases[] = {
      {"a few, new_manual_priv", true, 3, 0},
      {"a few, new_from_channels, then a busy subscription", false, 3, HostClient::KEPT_DEPTH},
      {"more than the ring holds", true, HostClient::KEPT_DEPTH + 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept in order: the messages, then three more frames, the oldest overwritten first.
    const std::uint32_t lost =
        c.messages + 3 > HostClient::KEPT_DEPTH ? c.messages + 3 - HostClient::KEPT_DEPTH : 0;
    std::vector<std::string> expected;
    if (lost > 0) expected.push_back(debug_string(SubscriptionRecvError::lagged(lost)));
    for (std::uint32_t i = lost; i < c.messages; ++i) expected.push_back(std::to_string(i));
    expected.push_back("1000");
    rt::block_on([](const Case& c,
                    const std::vector<std::string>& expected) -> rt::awaitable<void> {
      const Key unasked = velloc_schema::key::key_for<std::uint8_t>("dev/unasked");
      const Key busy_key = velloc_schema::key::key_for<std::uint8_t>("dev/busy");
      auto link = make_link(c.manual);
      auto busy = co_await link.client.subscribe_multi_raw(busy_key, 128);
      for (std::uint32_t i = 0; i < c.messages; ++i) {
        co_await link.device.send_msg(TOPIC, VarKeyKind::Key2, SeqNum::seq4(i), i);
      }
      for (std::uint32_t i = 0; i < c.subscribed; ++i) {
        co_await link.device.send_msg(busy_key, VarKeyKind::Key8, SeqNum::seq4(i), std::uint8_t{1});
      }
      co_await link.device.send_msg(OTHER, VarKeyKind::Key8, SeqNum::seq1(0), std::string("o"));
      co_await link.device.send_msg(unasked, VarKeyKind::Key8, SeqNum::seq1(0), std::uint8_t{1});
      co_await link.device.send_msg(PingEndpoint::RESP_KEY, VarKeyKind::Key8, SeqNum::seq4(77),
                                    std::uint32_t{77});
      EXPECT_TRUE(co_await hct::ping_through(link));  // every frame has been routed
      // Built outside the co_await: g++ 12 mishandles aggregates with arrays inside one.
      std::vector<Key> keys{TOPIC, OTHER};
      const std::vector<Key> topic{TOPIC};
      auto subs = co_await link.client.subscribe_topics(std::move(keys), 16);
      auto later = co_await link.client.subscribe_topics(topic, 16);
      CO_ASSERT_TRUE(subs && later && busy);
      co_await link.device.send_msg(TOPIC, VarKeyKind::Key8, SeqNum::seq4(0), std::uint32_t{1000});
      co_await link.device.send_msg(OTHER, VarKeyKind::Key8, SeqNum::seq1(1), std::string("end"));
      std::vector<std::string> got;
      while (got.empty() || got.back() != "1000") {
        auto f = co_await (*subs)[0].recv();
        if (!f && f.error() == SubscriptionRecvError::io_closed()) break;
        got.push_back(f ? std::to_string(*velloc::de::from_bytes<std::uint32_t>(f->body))
                        : debug_string(f.error()));
      }
      EXPECT_EQ(got, expected);
      // Nothing else reached the other key: not a frame of a key nobody asked for, not the reply
      // nobody awaited.
      std::vector<std::string> others;
      while (others.empty() || others.back() != "end") {
        auto f = co_await (*subs)[1].recv();
        if (!f && f.error() == SubscriptionRecvError::io_closed()) break;
        others.push_back(f ? velloc::de::from_bytes<std::string>(f->body).value_or("?")
                           : debug_string(f.error()));
      }
      EXPECT_EQ(others, (std::vector<std::string>{"o", "end"}));
      const auto next = co_await (*later)[0].recv();
      EXPECT_EQ(velloc::de::from_bytes<std::uint32_t>(next.value().body), 1000u);
      link.client.close();
      for (std::uint32_t i = 0; i < c.subscribed; ++i) {  // which got its own as ever
        const auto f = co_await busy->recv();
        EXPECT_EQ(f.value().header.seq_no.value(), i);
      }
      EXPECT_FALSE(co_await link.client.subscribe_topics(topic, 16));
    }(c, expected));
  }
}

TEST(HostClient, SubscriptionsEndWithTheConnection) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    auto sub = co_await link.client.subscribe_multi_raw(TOPIC, 8);
    co_await publish_then_sync(link, 0, 2);
    link.device.tx.reset();  // the device goes away
    co_await link.client.wait_closed();
    EXPECT_TRUE(co_await sub->recv());
    EXPECT_TRUE(co_await sub->recv());
    EXPECT_EQ((co_await sub->recv()).error(), SubscriptionRecvError::io_closed());
    EXPECT_EQ((co_await link.client.send_resp<PingEndpoint>(1)).error(),
              RequestError::connection_closed());
  }());
}

TEST(HostClient, TheLastHandleEndsTheConnection) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = make_link();
    auto sub = co_await link.client.subscribe_multi_raw(TOPIC, 8);
    util::Stopper stop = link.client.stopper();
    {
      HostClient copy = link.client;
      HostClient gone = std::move(link.client);
      EXPECT_FALSE(stop.is_stopped());
    }
    co_await stop.wait_stopped();
    EXPECT_FALSE(co_await link.device.next());  // the host's queue is closed
    EXPECT_EQ((co_await sub->recv()).error(), SubscriptionRecvError::io_closed());
  }());
}

TEST(HostClient, NewManualPrivRefusesAnEmptyQueue) {
  HostClientOptions o;
  o.outgoing_depth = 0;
  EXPECT_THROW(HostClient::new_manual_priv(o), std::invalid_argument);
  o.outgoing_depth = 1;
  o.error_path = "other-error";
  auto [client, side] = HostClient::new_manual_priv(o);
  EXPECT_NE(client.error_key(), standard_icd::ERROR_KEY);
  EXPECT_EQ(HostClient::new_manual_priv({}).first.error_key(), standard_icd::ERROR_KEY);
}

}  // namespace
