// The receive and send workers over the channel transport, with their log lines captured.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rt/sleep.h"
#include "rt/task.h"
#include "trace/testing.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/testing.h"
#include "velloc_rpc/host_client/util.h"

namespace {

namespace hct = velloc_rpc::host_client::testing;
using namespace velloc_rpc;
using namespace velloc_rpc::host_client;
using namespace std::chrono_literals;
using hct::Frame;
using hct::frame;
using header::SeqNum;
using header::VarKeyKind;
using standard_icd::PingEndpoint;
using velloc_schema::key::Key;
using Lines = std::vector<std::string>;

const Key COUNTER = velloc_schema::key::key_for<std::uint32_t>("dev/counter");
// Three bytes like HEADER_ONLY, so it is the first byte and not the length that keeps it from
// decoding as a header.
const Frame BAD_FLAGS{0x01, 0x05, 0x07};
// Starts with the same 0x00 as HEADER_ONLY, which calls for a one-byte key and a one-byte sequence
// number; the key 5 is there but the sequence byte is not.
const Frame SHORT{0x00, 0x05};
// KEY1_7 with sequence number 3 as it travels: 0x00 for the one-byte key and number, then 7, then
// 3, and no body.
const Frame HEADER_ONLY{0x00, 0x07, 0x03};
const header::VarKey KEY1_7(Key1{7});

// Captures the workers' events. Every test ends its client and keeps its link alive, so that no
// worker is woken to trace while the capture is taken down.
class Workers : public ::testing::Test {
 protected:
  std::vector<std::string> lines() { return capture_.lines(); }
  // Takes in events of this one log target only, which lets the tests compare whole lists of
  // lines.
  velloc_rpc::host_client::testing::LogCapture capture_{"velloc_rpc::host_client::util"};
};

// Frames that fail to decode cost one warning each and leave the connection running, as the
// successful pings after them show.
TEST_F(Workers, RoutingOfReceivedFrames) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = hct::make_link();
    co_await link.device.send_raw(BAD_FLAGS);
    co_await link.device.send_raw(SHORT);
    co_await link.device.send_raw(Frame{});
    // A reply taken by its request, then the same reply again.
    auto ping = rt::spawn(link.client.send_resp<PingEndpoint>(5));
    auto r = co_await link.device.next();
    // The reply repeats the request's sequence number but carries a 2-byte key, and still finds
    // the waiting request.
    co_await link.device.reply(*r, PingEndpoint::RESP_KEY, VarKeyKind::Key2, std::uint32_t{5});
    EXPECT_EQ(*co_await ping.join(), 5u);
    // The first reply used up the waiting entry, so an identical header now matches nothing and is
    // logged as not handled.
    co_await link.device.reply(*r, PingEndpoint::RESP_KEY, VarKeyKind::Key2, std::uint32_t{5});
    // Acts as a barrier: its reply queues behind the duplicate, so once it returns the duplicate
    // has been routed and logged. It is the client's second request, hence sequence number 1 in
    // the log.
    EXPECT_TRUE(co_await hct::ping_through(link));
    link.client.close();
    co_await link.client.wait_closed();
    hct::keep_alive(std::move(link));
  }());
  const std::string reply =
      "VarHeader { key: " +
      header::debug_string(header::VarKey(PingEndpoint::RESP_KEY).shrunk_to(VarKeyKind::Key2)) +
      ", seq_no: Seq4(";
  // The barrier ping's reply comes with the unshortened key, so its log line needs a prefix of its
  // own.
  const std::string sync_reply =
      "VarHeader { key: " + header::debug_string(header::VarKey(PingEndpoint::RESP_KEY)) +
      ", seq_no: Seq4(";
  EXPECT_EQ(lines(), (Lines{
                         "WARN Header decode error!",
                         "WARN Header decode error!",
                         "WARN Header decode error!",
                         "TRACE in_worker received " + reply + "0) }",
                         "DEBUG Handled message via map",
                         "TRACE in_worker received " + reply + "0) }",
                         "DEBUG Message not handled",
                         "TRACE in_worker received " + sync_reply + "1) }",
                         "DEBUG Handled message via map",
                     }));
}

TEST_F(Workers, SubscriptionsClaimTheirFramesBeforeRequests) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = hct::make_link();
    auto sub = co_await link.client.subscribe_multi_raw(COUNTER, 4);
    // A request that waits for exactly the header of the topic frame does not get it.
    auto req = rt::spawn(link.client.send_resp_raw(frame(COUNTER, SeqNum::seq1(9)), COUNTER));
    // Waits until the request has reached the device, so that it is already pending when the topic
    // frame arrives.
    co_await link.device.next();
    co_await link.device.send_msg(COUNTER, VarKeyKind::Key2, SeqNum::seq1(9), std::uint32_t{1});
    auto got = co_await sub->recv();
    EXPECT_TRUE(got);
    EXPECT_EQ(got->header.key.kind(), VarKeyKind::Key2);  // a 2-byte key reaches the 8-byte entry
    // Checked after the subscription got its frame, when the routing choice has been made; before
    // that, an unfinished request would prove nothing.
    EXPECT_FALSE(req.is_finished());
    // Once the receiver is gone the frame is dropped and the entry removed; the next frame with
    // that key goes to the waiting request.
    { auto gone = std::move(*sub); }
    co_await link.device.send_msg(COUNTER, VarKeyKind::Key2, SeqNum::seq1(9), std::uint32_t{2});
    co_await link.device.send_msg(COUNTER, VarKeyKind::Key2, SeqNum::seq1(9), std::uint32_t{3});
    auto reply = co_await req.join();
    EXPECT_TRUE(reply);
    // The values tell the frames apart: 1 went to the subscription, 2 was dropped with it, and 3,
    // a single byte when encoded, reached the request.
    EXPECT_EQ(reply->body, (Frame{3}));
    link.client.close();
    co_await link.client.wait_closed();
    hct::keep_alive(std::move(link));
  }());
  Lines l = lines();
  // Removes the header dumps and keeps one routing decision for each of the three frames.
  std::erase_if(l, [](const std::string& s) { return s.starts_with("TRACE in_worker received"); });
  EXPECT_EQ(l, (Lines{"TRACE Handled message via subscription", "DEBUG Dropping multi subscription",
                      "DEBUG Handled message via map"}));
}

TEST_F(Workers, ReceiveErrorEndsTheConnection) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = hct::make_link();
    auto sub = co_await link.client.subscribe_multi_raw(COUNTER, 4);
    auto ping = rt::spawn(link.client.send_resp<PingEndpoint>(1));
    co_await link.device.next();
    co_await link.device.send_msg(COUNTER, VarKeyKind::Key8, SeqNum::seq1(0), std::uint32_t{1});
    // Dropping the device's sender makes the client's next receive fail, but only after the topic
    // frame queued above has been read.
    link.device.tx.reset();
    EXPECT_EQ((co_await ping.join()).error(), RequestError::connection_closed());
    co_await link.client.wait_closed();
    // A message buffered before the connection ended is still delivered; the closed error comes
    // only once the buffer is empty.
    EXPECT_TRUE(co_await sub->recv());
    EXPECT_EQ((co_await sub->recv()).error(), SubscriptionRecvError::io_closed());
    EXPECT_FALSE(co_await link.client.subscribe_multi_raw(COUNTER, 4));
    hct::keep_alive(std::move(link));
  }());
  Lines l = lines();
  std::erase_if(l, [](const std::string& s) { return s.starts_with("TRACE"); });
  EXPECT_EQ(l, (Lines{"WARN in_worker: wire receive error, exiting"}));
}

TEST_F(Workers, DroppingEveryHandleEndsTheConnection) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = hct::make_link();
    // Taken before the client is given up, since no handle is left afterwards to wait on. Holding
    // a stopper does not keep the connection open.
    util::Stopper stop = link.client.stopper();
    { auto gone = std::move(link.client); }
    co_await stop.wait_stopped();
    hct::keep_alive(std::move(link));
  }());
  EXPECT_EQ(lines(), (Lines{"WARN Receiver Closed, this could be bad"}));
}

TEST_F(Workers, SendErrorEndsTheConnection) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = hct::make_link(false);
    { auto gone = std::move(link.device.rx); }
    // Succeeds although the device's receiver is gone, because publishing only hands the frame to
    // the send worker; the failure shows up there and closes the client.
    EXPECT_TRUE(co_await link.client.publish_raw(frame(COUNTER, SeqNum::seq1(0))));
    co_await link.client.wait_closed();
    hct::keep_alive(std::move(link));
  }());
  EXPECT_EQ(lines(), (Lines{"ERROR Output Queue Error: TxClosed, exiting"}));
}

TEST_F(Workers, ClosedFromOutsideTheyEndSilently) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = hct::make_link();
    auto sub = co_await link.client.subscribe_multi_raw(COUNTER, 4);
    link.client.close();
    // The subscription ends with an error instead of waiting forever, although no frame ever
    // arrived.
    EXPECT_EQ((co_await sub->recv()).error(), SubscriptionRecvError::io_closed());
    EXPECT_FALSE(co_await link.client.subscribe_multi_raw(COUNTER, 4));
    // The send worker has let go of the device's queue.
    EXPECT_FALSE(co_await link.device.next());
    hct::keep_alive(std::move(link));
  }());
  EXPECT_EQ(lines(), Lines{});
}

// Builds the client and its workers by hand, because the signal has to be closed before the
// workers are spawned.
TEST_F(Workers, AStopSignalClosedBeforeTheyRunEndsThemAtOnce) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto [to_dev_tx, to_dev_rx] = rt::mpsc::channel<Frame>(4);
    auto [to_host_tx, to_host_rx] = rt::mpsc::channel<Frame>(4);
    // Bait: a receive worker that read even one frame would log a decode warning and fail the
    // empty-log check.
    co_await to_host_tx.send(BAD_FLAGS);
    auto [client, side] = HostClient::new_manual_priv({});
    // Keeps a handle on the subscription map, as the side itself is moved into the workers below.
    auto subs = side.subscriptions;
    client.close();
    util::spawn_workers(std::move(side),
                        std::make_unique<test_channels::ChannelTx>(std::move(to_dev_tx)),
                        std::make_unique<test_channels::ChannelRx>(std::move(to_host_rx)));
    // Receiving nothing means the queue's only sender, owned by the send worker, has been
    // destroyed.
    EXPECT_FALSE(co_await to_dev_rx.recv());
    while (!subs->is_stopped()) co_await rt::sleep(1ms);
    EXPECT_EQ(subs->size(), 0u);
  }());
  EXPECT_EQ(lines(), Lines{});  // the queued bad frame was never read
}

TEST(ChannelTransport, FramesPassUnchangedAndInOrder) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto link = hct::make_link(false);
    EXPECT_EQ(link.client.seq_kind(), header::SeqNumKind::Seq1);
    // A header with an empty body, both ways.
    EXPECT_TRUE(co_await link.client.publish_raw(frame(KEY1_7, SeqNum::seq1(3))));
    EXPECT_EQ(*co_await link.device.rx.recv(), HEADER_ONLY);
    auto sub = co_await link.client.subscribe_multi_raw(COUNTER, 8);
    // The loop index serves as sequence number, so the receiving loop can check the order. Three
    // frames fit the subscription's depth of 8, so none has to wait for a reader.
    for (std::uint8_t i = 0; i < 3; ++i) {
      co_await link.device.send(frame(COUNTER, SeqNum::seq1(i)));
    }
    link.device.tx.reset();  // frames queued before the sender went still arrive
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto f = co_await sub->recv();
      EXPECT_TRUE(f && f->body.empty() && f->header.seq_no.value() == i);
    }
    EXPECT_EQ((co_await sub->recv()).error(), SubscriptionRecvError::io_closed());
    EXPECT_EQ(test_channels::debug_string(test_channels::ChannelError::RxClosed), "RxClosed");
  }());
}

TEST(ChannelTransport, TwoClientsShareNothing) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto a = hct::make_link(false);
    auto b = hct::make_link(false);
    // Closes one client completely before the other is used, so any shared stop signal or queue
    // would break the ping that follows.
    a.client.close();
    co_await a.client.wait_closed();
    auto ping = rt::spawn(b.client.send_resp<PingEndpoint>(4));
    auto r = co_await b.device.next();
    EXPECT_EQ(r->header.seq_no.value(), 0u);
    co_await b.device.reply(*r, PingEndpoint::RESP_KEY, VarKeyKind::Key1, std::uint32_t{4});
    EXPECT_EQ(*co_await ping.join(), 4u);
    EXPECT_FALSE(b.client.is_closed());
  }());
}

}  // namespace
