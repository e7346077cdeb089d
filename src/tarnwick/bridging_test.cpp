// A bridged device's transport over a bridge that the test scripts frame by frame: frames both
// ways, what the receiver passes over, the table that ends it, and how the sender reads the
// bridge's answer.

#include "tarnwick/bridging.h"

#include <gtest/gtest.h>

#include "rt/task.h"
#include "tarnwick/concierge/finder_testing.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

using namespace tarnwick::bridging;
using tarnwick::DeviceInfo;
using tarnwick::concierge::testing::EventCapture;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarHeader;
using velloc_rpc::header::VarKey;
using velloc_rpc::header::VarKeyKind;
using velloc_rpc::host_client::RpcFrame;
using velloc_rpc::host_client::testing::Link;
using velloc_rpc::host_client::testing::make_link;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
namespace fw = tarnwick_fw_icd::bridging;
namespace standard_icd = velloc_rpc::standard_icd;

TEST(BridgedDevice, RegisteredUnderItsSerialInHexadecimal) {
  EXPECT_EQ(bridged_device_info(255), (DeviceInfo{"00000000000000FF", "VAV-Avevu", "VAV-Avevu"}));
  EXPECT_EQ(serial_hex(0x1234), "0000000000001234");
  EXPECT_EQ(serial_hex(0xFEDCBA9876543210ull), "FEDCBA9876543210");
  EXPECT_EQ(fw::serial_of(fw::serial_bytes(0x0102030405060708ull)), 0x0102030405060708ull);
  EXPECT_EQ(fw::serial_bytes(255), (fw::SerialBytes{0xFF, 0, 0, 0, 0, 0, 0, 0}));
}

Bytes encoded(const auto& value) { return *velloc::ser::serialize_with_flavor(value); }

TEST(BridgeMessages, WireForm) {
  fw::BridgeTable table;
  table.serials = {fw::serial_bytes(0x0102), fw::serial_bytes(0xFF)};
  EXPECT_EQ(encoded(table), (Bytes{2, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}));
  const fw::ProxyMessage message{fw::serial_bytes(5), Bytes{0xAA, 0xBB}};
  EXPECT_EQ(encoded(message), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB}));
  EXPECT_EQ(encoded(fw::RelayResult{velloc::Unit{}}), Bytes{0});
  EXPECT_EQ(encoded(fw::RelayResult{fw::RelayError::Refused}), (Bytes{1, 0}));

  // Bytes after a message are ignored; a short or malformed one does not decode.
  auto proxy = velloc::de::from_bytes<fw::ProxyMessage>(Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1, 7, 9});
  EXPECT_TRUE(proxy && proxy->frame == Bytes{7});
  EXPECT_FALSE(velloc::de::from_bytes<fw::ProxyMessage>(Bytes(7, 0)));
  EXPECT_FALSE(velloc::de::from_bytes<fw::ProxyMessage>(Bytes{5, 0, 0, 0, 0, 0, 0, 0, 3, 1}));
  auto ok = velloc::de::from_bytes<fw::RelayResult>(Bytes{0, 1});
  EXPECT_TRUE(ok && ok->ok());
  auto refused = velloc::de::from_bytes<fw::RelayResult>(Bytes{1, 0});
  EXPECT_TRUE(refused && !refused->ok());
  EXPECT_FALSE(velloc::de::from_bytes<fw::RelayResult>(Bytes{2}));
  EXPECT_FALSE(velloc::de::from_bytes<fw::RelayResult>(Bytes{1, 1}));
}

// The bridge publishes on one of its topics.
template <class Topic>
rt::awaitable<void> publish(Link& bridge, const typename Topic::Message& message) {
  co_await bridge.device.send_msg(Topic::TOPIC_KEY, VarKeyKind::Key8, SeqNum::seq4(0), message);
}

fw::ProxyMessage proxy(std::uint64_t serial, Bytes frame) {
  return fw::ProxyMessage{fw::serial_bytes(serial), std::move(frame)};
}

bool has_key(const VarHeader& h, velloc_schema::key::Key key) { return h.key == VarKey(key); }

// A message on the to-host topic with a body of 7 bytes: too short for a ProxyMessage.
Bytes short_to_host_message() {
  const RpcFrame f{{fw::BridgeToHostTopic::TOPIC_KEY, SeqNum::seq4(0)}, Bytes(7, 0)};
  return f.to_bytes();
}

// A ping reply of 10 bytes: 4-byte key, 4-byte sequence number, one body byte.
Bytes short_pong(SeqNum seq, std::uint8_t value) {
  Bytes out =
      VarHeader{VarKey(standard_icd::PingEndpoint::RESP_KEY).shrunk_to(VarKeyKind::Key4), seq}
          .write_to_vec();
  out.push_back(value);
  return out;
}

template <class... Serials>
fw::BridgeTable table_of(Serials... serials) {
  fw::BridgeTable t;
  (t.serials.push_back(fw::serial_bytes(serials)), ...);
  return t;
}

TEST(BridgeTransport, FramesBothWaysUntilTheTableDropsTheDevice) {
  Link bridge = make_link();  // outlives the capture: its workers log nothing into a dead one
  EventCapture capture({"tarnwick::bridging"});
  rt::block_on([](Link& bridge, EventCapture& capture) -> rt::awaitable<void> {
    auto client = co_await new_bridge_client(5, bridge.client);
    EXPECT_TRUE(client);
    if (!client) co_return;

    // Out: the ping travels as a to-bridge request carrying the whole frame.
    auto ping = rt::spawn(client->send_resp<standard_icd::PingEndpoint>(7));
    std::optional<RpcFrame> request = co_await bridge.device.next();
    EXPECT_TRUE(request && has_key(request->header, fw::HostToBridgeEndpoint::REQ_KEY));
    if (!request) co_return;
    const auto relayed = velloc::de::from_bytes<fw::ProxyMessage>(request->body);
    EXPECT_TRUE(relayed);
    if (!relayed) co_return;
    EXPECT_EQ(fw::serial_of(relayed->serial), 5u);
    const auto inner = VarHeader::take_from_slice(relayed->frame);
    EXPECT_TRUE(inner && has_key(inner->first, standard_icd::PingEndpoint::REQ_KEY));
    if (!inner) co_return;
    EXPECT_EQ(Bytes(inner->second.begin(), inner->second.end()), Bytes(1, 7));
    co_await bridge.device.reply(*request, fw::HostToBridgeEndpoint::RESP_KEY, VarKeyKind::Key8,
                                 fw::RelayResult{velloc::Unit{}});

    // In: a message too short to decode and one for another device are passed over; the device's
    // own 10-byte answer (4-byte key, 4-byte sequence number, one body byte) comes through whole.
    co_await bridge.device.send_raw(short_to_host_message());
    const Bytes pong = short_pong(inner->first.seq_no, 7);
    EXPECT_EQ(pong.size(), 10u);
    const fw::ProxyMessage foreign = proxy(6, Bytes(3, 1));
    co_await publish<fw::BridgeToHostTopic>(bridge, foreign);
    const fw::ProxyMessage own = proxy(5, pong);
    co_await publish<fw::BridgeToHostTopic>(bridge, own);
    const auto pong_value = co_await ping.join();
    EXPECT_EQ(pong_value.value_or(0), 7u);
    EXPECT_EQ(capture.lines(), Lines(1, "INFO Got message via bridge: 10"));

    // A table that still lists the device changes nothing; one that does not ends it.
    co_await publish<fw::BridgeTableTopic>(bridge, table_of(6, 5));
    co_await publish<fw::BridgeTableTopic>(bridge, table_of(6));
    co_await client->wait_closed();
    EXPECT_EQ(capture.lines(),
              Lines(1, "INFO Device removed from bridge table, stopping bridge receiver"));
  }(bridge, capture));
  bridge.client.close();
}

TEST(BridgeTransport, OnlyTheRelaysSuccessLetsTheNextFrameGo) {
  using Answer = std::function<rt::awaitable<void>(Link&, const RpcFrame&)>;
  auto relay_answer = [](auto body) -> Answer {
    return [body](Link& l, const RpcFrame& r) -> rt::awaitable<void> {
      co_await l.device.reply(r, fw::HostToBridgeEndpoint::RESP_KEY, VarKeyKind::Key8, body);
    };
  };
  struct Case {
    std::string name;
    Answer answer;
    bool sent;
  };
  const Case cases[] = {
      {"Ok", relay_answer(fw::RelayResult{velloc::Unit{}}), true},
      {"Err(Refused): 01 00", relay_answer(fw::RelayResult{fw::RelayError::Refused}), false},
      {"the varint 2", relay_answer(std::uint32_t{2}), false},
      {"the bridge's error reply",
       [](Link& l, const RpcFrame& r) -> rt::awaitable<void> {
         co_await l.device.error(r, VarKeyKind::Key8, standard_icd::UnknownKey{});
       },
       false},
  };
  for (const Case& c : cases) {
    Link bridge = make_link();
    EventCapture capture({"velloc_rpc::host_client::util"});
    rt::block_on([](Link& bridge, const Case& c) -> rt::awaitable<void> {
      auto client = co_await new_bridge_client(5, bridge.client);
      if (!client) co_return;
      auto first = rt::spawn(client->send_resp<standard_icd::PingEndpoint>(1));
      std::optional<RpcFrame> request = co_await bridge.device.next();
      if (!request) co_return;
      auto second = rt::spawn(client->send_resp<standard_icd::PingEndpoint>(2));
      co_await c.answer(bridge, *request);
      if (c.sent) {
        // The second frame follows only now.
        std::optional<RpcFrame> next = co_await bridge.device.next();
        const auto relayed = velloc::de::from_bytes<fw::ProxyMessage>(next->body);
        EXPECT_EQ(relayed->frame.back(), 2) << c.name;
      } else {
        co_await client->wait_closed();
      }
      // The requests end with the connection, before their client goes.
      client->close();
      const auto first_answer = co_await first.join();
      EXPECT_FALSE(first_answer) << c.name;
      co_await second.join();
    }(bridge, c));
    const Lines lines = capture.lines();
    const bool refused_line =
        std::find(lines.begin(), lines.end(), "ERROR Output Queue Error: BridgeError, exiting") !=
        lines.end();
    EXPECT_EQ(refused_line, !c.sent) << c.name;
    bridge.client.close();
  }
}

TEST(BridgeTransport, NoClientOnAClosedBridge) {
  Link bridge = make_link();
  bridge.client.close();
  EXPECT_FALSE(rt::block_on(new_bridge_client(5, bridge.client)));
}

}  // namespace
