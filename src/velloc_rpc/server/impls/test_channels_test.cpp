// The device ends of the in-memory link: frame layout, log-line numbering, the receive buffer's
// bound, and how the stop signal and the host's ends close the link.

#include "velloc_rpc/server/impls/test_channels.h"

#include <gtest/gtest.h>

#include "rt/sleep.h"
#include "rt/task.h"
#include "velloc_rpc/standard_icd.h"

namespace {

using namespace velloc_rpc;
using namespace velloc_rpc::server::impls::test_channels;
using namespace std::chrono_literals;
using header::SeqNum;
using header::VarHeader;
using header::VarKey;
using header::VarKeyKind;
using host_client::util::Stopper;

struct Link {
  rt::mpsc::Sender<Frame> to_device;
  rt::mpsc::Receiver<Frame> to_host;
  ChannelWireTx tx;
  ChannelWireRx rx;
};

Link make_channel_link(std::optional<Stopper> stop = std::nullopt, std::size_t depth = 64) {
  auto [to_dev_tx, to_dev_rx] = rt::mpsc::channel<Frame>(depth);
  auto [to_host_tx, to_host_rx] = rt::mpsc::channel<Frame>(depth);
  return Link{std::move(to_dev_tx), std::move(to_host_rx),
              ChannelWireTx(std::move(to_host_tx), stop),
              ChannelWireRx(std::move(to_dev_rx), stop)};
}

// Frames are built outside co_await expressions: g++ 12 cannot initialise from a list there.
const VarHeader KEY2_SEQ1{VarKey(Key2{{0xAB, 0xCD}}), SeqNum::seq1(7)};
const Frame U32_300_FRAME{0x40, 0xAB, 0xCD, 7, 0xAC, 0x02};
const Frame UNIT_FRAME{0x40, 0xAB, 0xCD, 7};
const Frame SMALL{0x00, 1, 2};

TEST(ChannelWire, FramesAreHeaderThenBody) {
  rt::block_on([]() -> rt::awaitable<void> {
    Link link = make_channel_link();
    co_await link.tx.send(KEY2_SEQ1, std::uint32_t{300});
    co_await link.tx.send(KEY2_SEQ1, velloc::Unit{});
    EXPECT_EQ(*co_await link.to_host.recv(), U32_300_FRAME);
    EXPECT_EQ(*co_await link.to_host.recv(), UNIT_FRAME);
  }());
}

TEST(ChannelWire, LogLinesAreNumberedAcrossCopies) {
  rt::block_on([]() -> rt::awaitable<void> {
    Link link = make_channel_link();
    ChannelWireTx copy = link.tx;
    co_await link.tx.send_log_str(VarKeyKind::Key1, "a");
    co_await copy.send_log_str(VarKeyKind::Key2, "bc");
    const VarKey logging(standard_icd::LoggingTopic::TOPIC_KEY);
    Frame first = VarHeader{logging.shrunk_to(VarKeyKind::Key1), SeqNum::seq4(0)}.write_to_vec();
    first.insert(first.end(), {1, 'a'});
    Frame second = VarHeader{logging.shrunk_to(VarKeyKind::Key2), SeqNum::seq4(1)}.write_to_vec();
    second.insert(second.end(), {2, 'b', 'c'});
    EXPECT_EQ(*co_await link.to_host.recv(), first);
    EXPECT_EQ(*co_await link.to_host.recv(), second);

    // Once the host's end is gone a send fails at once, and its number is used up all the same.
    { auto gone = std::move(link.to_host); }
    EXPECT_EQ((co_await link.tx.send_log_str(VarKeyKind::Key1, "x")).error(),
              ChannelSendError::Closed);
    EXPECT_EQ((co_await copy.send(KEY2_SEQ1, velloc::Unit{})).error(), ChannelSendError::Closed);
  }());
}

TEST(ChannelWire, ReceiveBoundsTheFrameByTheBuffer) {
  rt::block_on([]() -> rt::awaitable<void> {
    Link link = make_channel_link();
    std::vector<std::uint8_t> buf(1024);
    Frame exact(1024, 0x11);
    Frame over(1025, 0x22);
    co_await link.to_device.send(exact);
    co_await link.to_device.send(over);
    co_await link.to_device.send(SMALL);
    EXPECT_EQ(*co_await link.rx.receive(buf), 1024u);
    EXPECT_EQ(buf, exact);
    EXPECT_EQ((co_await link.rx.receive(buf)).error(), ChannelReceiveError::FrameTooLarge);
    EXPECT_EQ(*co_await link.rx.receive(buf), 3u);
    EXPECT_EQ(buf[2], 2);
    // Every host-side sender gone and the queue drained: the link has ended.
    { auto gone = std::move(link.to_device); }
    auto end = co_await link.rx.receive(buf);
    EXPECT_EQ(end.error(), ChannelReceiveError::Closed);
    EXPECT_TRUE(ChannelWireRx::link_ended(end.error()));
    EXPECT_FALSE(ChannelWireRx::link_ended(ChannelReceiveError::FrameTooLarge));
  }());
}

TEST(ChannelWire, StopSignalEndsWaitingOperations) {
  rt::block_on([]() -> rt::awaitable<void> {
    Stopper stop;
    Link link = make_channel_link(stop, 1);
    std::vector<std::uint8_t> buf(16);
    // A receive waiting for a frame, and a send waiting for room in a full queue.
    co_await link.tx.send(KEY2_SEQ1, velloc::Unit{});
    ChannelWireTx tx = link.tx;
    auto receive = rt::spawn(link.rx.receive(buf));
    auto send = rt::spawn(tx.send(KEY2_SEQ1, velloc::Unit{}));
    co_await rt::sleep(20ms);
    EXPECT_FALSE(receive.is_finished());
    EXPECT_FALSE(send.is_finished());
    stop.stop();
    EXPECT_EQ((co_await receive.join()).error(), ChannelReceiveError::Closed);
    EXPECT_EQ((co_await send.join()).error(), ChannelSendError::Closed);
    // Nothing is ready any more: every later operation ends Closed; the queued frame stays.
    EXPECT_EQ((co_await link.rx.receive(buf)).error(), ChannelReceiveError::Closed);
    EXPECT_EQ((co_await link.tx.send_log_str(VarKeyKind::Key1, "x")).error(),
              ChannelSendError::Closed);
    EXPECT_EQ(*co_await link.to_host.recv(), UNIT_FRAME);
  }());
}

TEST(ChannelWire, StoppedLinkWithReadyQueuesMayStillServe) {
  // With the signal closed and a frame or a slot ready, either side may win; over many tries
  // both outcomes show up, and a frame is never half sent.
  rt::block_on([]() -> rt::awaitable<void> {
    Stopper stop;
    stop.stop();
    Link link = make_channel_link(stop, 256);  // room for every frame a lost receive leaves queued
    std::vector<std::uint8_t> buf(16);
    int sent = 0, refused = 0, received = 0, closed = 0;
    for (int i = 0; i < 200; ++i) {
      auto s = co_await link.tx.send(KEY2_SEQ1, velloc::Unit{});
      s ? ++sent : ++refused;
      if (s) co_await link.to_host.recv();
      co_await link.to_device.send(SMALL);
      auto r = co_await link.rx.receive(buf);
      r ? ++received : ++closed;
    }
    EXPECT_GT(sent, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(received, 0);
    EXPECT_GT(closed, 0);
  }());
}

}  // namespace
