// Both simulated devices as the hub sees them: a host client over the in-memory link pings each,
// fetches its schema report, calls its endpoints, receives its topics and log lines, and resets it.
// Run under ThreadSanitizer too: device, link and client run on the runtime's worker threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "icd/interface_tester.h"
#include "icd/sim.h"
#include "rt/task.h"
#include "tarnwick/connections/sim.h"
#include "tarnwick/connections/sim2.h"
#include "tarnwick/stopper.h"
#include "tarnwick/stopper_testing.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::connections;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarKey;
using velloc_rpc::header::VarKeyKind;
using velloc_rpc::host_client::HostClient;
using velloc_rpc::host_client::RequestError;
using velloc_rpc::host_client::SchemaReport;
namespace icd = tarnwick_sim_icd;
namespace it = tarnwick_sim_icd::interface_tester;
namespace standard_icd = velloc_rpc::standard_icd;
namespace owned = velloc_schema::schema::owned;

// Every type, endpoint and host-bound topic of the interface lists is in the report, each key
// matched to a type (the client refuses a report otherwise).
template <class Types, class Endpoints, class TopicsOut>
void expect_declared(const SchemaReport& report) {
  // The declared types must be among those reported, which may hold more; endpoints and topics
  // must also agree in number, so an undeclared one fails the check.
  for (const velloc_schema::schema::NamedType* t : Types::ENTRIES) {
    EXPECT_TRUE(report.types.contains(owned::OwnedNamedType::from(*t))) << t->name;
  }
  ASSERT_EQ(report.endpoints.size(), Endpoints::ENTRIES.size());
  for (const velloc_rpc::server::EndpointEntry& e : Endpoints::ENTRIES) {
    // The order of endpoints is not checked, so each is searched for, and its path and both keys
    // must agree within one entry. Topics are compared place by place, which is why their count is
    // asserted before the loop.
    const bool found =
        std::any_of(report.endpoints.begin(), report.endpoints.end(), [&](const auto& r) {
          return r.path == e.path && r.req_key == e.request_key && r.resp_key == e.response_key;
        });
    EXPECT_TRUE(found) << e.path;
  }
  ASSERT_EQ(report.topics_out.size(), TopicsOut::ENTRIES.size());
  for (std::size_t i = 0; i < TopicsOut::ENTRIES.size(); ++i) {
    EXPECT_EQ(report.topics_out[i].path, TopicsOut::ENTRIES[i].path);
    EXPECT_EQ(report.topics_out[i].key, TopicsOut::ENTRIES[i].key);
  }
  EXPECT_TRUE(report.topics_in.empty());
}

// Turns a failed fetch into a recorded failure and an empty result, on which the caller leaves. A
// coroutine cannot use the ASSERT macros, since they expand to a plain return.
rt::awaitable<std::optional<SchemaReport>> fetch_report(HostClient& client) {
  auto report = co_await client.get_schema_report();
  if (!report) {
    ADD_FAILURE() << debug_string(report.error());
    co_return std::nullopt;
  }
  co_return std::move(*report);
}

// One request through the client and what must come back. The values are built here, outside any
// co_await: g++ 12 mishandles aggregates built inside a co_await expression.
struct Call {
  std::string name;
  // Hides the endpoint type, so calls to different endpoints fit in one vector. The client is
  // passed in at run time because the tables are built before a client exists.
  std::function<rt::awaitable<void>(HostClient&, const std::string&)> run;
};

// The request and the wanted answer come by value and so live in the coroutine's frame while it
// waits. The client is only referred to and must outlive the call.
template <class E>
rt::awaitable<void> expect_answer(HostClient& client, std::string name, typename E::Request request,
                                  typename E::Response want) {
  const auto got = co_await client.send_resp<E>(std::move(request));
  if (!got) {
    ADD_FAILURE() << name << ": " << debug_string(got.error());
    co_return;
  }
  EXPECT_TRUE(*got == want) << name;
}

template <class E>
Call call(std::string name, typename E::Request request, typename E::Response want) {
  // Holds copies and copies them again into expect_answer on each run, so the coroutine handed
  // back depends on nothing inside this lambda, and a call can be run more than once.
  return Call{std::move(name), [=](HostClient& client, const std::string& n) {
                return expect_answer<E>(client, n, request, want);
              }};
}

// Sends a hand-made frame, since a typed call would not produce a wrong body or a shortened key. A
// normal answer would arrive under resp_key; the request must end with the device's error instead.
rt::awaitable<void> expect_refused(HostClient& client, std::string name, VarKey key,
                                   std::vector<std::uint8_t> body, velloc_schema::key::Key resp_key,
                                   standard_icd::WireError want) {
  velloc_rpc::host_client::RpcFrame frame{{key, SeqNum::seq4(0xE0E0)}, std::move(body)};
  const auto got = co_await client.send_resp_raw(std::move(frame), resp_key);
  EXPECT_TRUE(!got && got.error() == RequestError::device_error(want)) << name;
}

// A raw frame the device must answer with an error reply.
Call refused(std::string name, VarKey key, std::vector<std::uint8_t> body,
             velloc_schema::key::Key resp_key, standard_icd::WireError want) {
  return Call{std::move(name), [=](HostClient& client, const std::string& n) {
                return expect_refused(client, n, key, body, resp_key, want);
              }};
}

// Runs strictly in order, each call starting after the one before has finished. The LED calls
// depend on this, as they read back what an earlier call set.
rt::awaitable<void> run_calls(HostClient& client, const std::vector<Call>& calls) {
  for (const Call& c : calls) co_await c.run(client, c.name);
}

// Resets the device and waits for the connection to end.
rt::awaitable<void> reset(HostClient& client) {
  // The reply races the device's closing link: it may arrive, or the request end with the link.
  const auto r = co_await client.send_resp<icd::BootloaderResetEndpoint>(velloc::Unit{});
  if (!r) {
    // Besides a proper reply two endings are accepted: the link closed first, or the device
    // reported SerFailed for the reply it could not send. Another error, such as an unknown key,
    // fails the test.
    EXPECT_TRUE(r.error().kind() == RequestError::Kind::ConnectionClosed ||
                r.error() == RequestError::device_error(standard_icd::SerFailed{}))
        << debug_string(r.error());
  }
  // This wait is what checks that the reset ends the device: with the link still open, the test
  // would not finish.
  co_await client.wait_closed();
}

std::vector<Call> simulator_calls() {
  const icd::Rgb8 black{}, colour{1, 2, 3};
  // The order matters: black is read before anything is set, then 1, 2, 3 is written and read
  // back. A body of two bytes is too short for a colour, so it must be refused and leave 1, 2, 3
  // in place.
  return {
      call<tarnwick_fw_icd::GetUniqueIdEndpoint>("serial", {}, 0xC0FFEE),
      call<icd::GetStatusLedEndpoint>("LED black at first", {}, black),
      call<icd::SetStatusLedEndpoint>("LED set", colour, {}),
      call<icd::GetStatusLedEndpoint>("LED read back", {}, colour),
      refused("LED set with two bytes", VarKey(icd::SetStatusLedEndpoint::REQ_KEY), {9, 9},
              icd::SetStatusLedEndpoint::RESP_KEY, standard_icd::DeserFailed{}),
      call<icd::GetStatusLedEndpoint>("LED unchanged", {}, colour),
      refused("unknown key", VarKey(velloc_rpc::Key1{0x00}), {},
              icd::GetStatusLedEndpoint::RESP_KEY, standard_icd::UnknownKey{}),
  };
}

TEST(SimulatedDevices, Simulator) {
  const std::vector<Call> calls = simulator_calls();
  rt::block_on([&]() -> rt::awaitable<void> {
    HostClient client = sim::new_device(0xC0FFEE, {10ms, 10ms, 20ms});
    // The first reply teaches the client the device's 1-byte keys.
    co_await expect_answer<standard_icd::PingEndpoint>(client, "ping", 42, 42);
    EXPECT_EQ(client.key_width(), VarKeyKind::Key1);

    const std::optional<SchemaReport> report = co_await fetch_report(client);
    if (!report) co_return;
    namespace s = icd::simulator;
    expect_declared<s::Types, s::Endpoints, s::TopicsOut>(*report);

    co_await run_calls(client, calls);

    // Readings n * pi under the 1-byte key f5 and consecutive sequence numbers n; log lines from
    // the canned set.
    auto readings = co_await client.subscribe_multi_raw(icd::TemperatureTopic::TOPIC_KEY, 16);
    auto logs = co_await client.subscribe_multi<standard_icd::LoggingTopic>(16);
    // Empty until the first reading, because the device may have been counting before the
    // subscription began and the first number can be any. After that each number must be one
    // higher, which exposes a lost or doubled reading.
    std::optional<std::uint32_t> last;
    for (int i = 0; i < 5; ++i) {
      auto frame = co_await readings->recv();
      if (!frame) break;
      EXPECT_EQ(frame->header.key.kind(), VarKeyKind::Key1);
      EXPECT_EQ(frame->header.key.bytes()[0], 0xf5);
      EXPECT_EQ(frame->header.seq_no.kind(), velloc_rpc::header::SeqNumKind::Seq4);
      const std::uint32_t n = frame->header.seq_no.value();
      if (last) {
        EXPECT_EQ(n, *last + 1);
      }
      last = n;
      // Exact equality works because both sides are one rounded product of the same factors; a
      // running sum of pi could drift from it. For n = 2 the reading is 6.283185307179586.
      EXPECT_EQ(velloc::de::from_bytes<icd::Temperature>(frame->body)->temp,
                static_cast<double>(n) * 3.141592653589793);
    }
    // Catches a stream that ended before its first reading, where the loop would have checked
    // nothing.
    EXPECT_TRUE(last.has_value());
    for (int i = 0; i < 3; ++i) {
      auto line = co_await logs->recv();
      EXPECT_TRUE(line.has_value());
      if (line) {
        EXPECT_NE(std::find(sim::CANNED_LOG_LINES.begin(), sim::CANNED_LOG_LINES.end(), *line),
                  sim::CANNED_LOG_LINES.end());
      }
    }
    co_await reset(client);
  }());
}

std::vector<Call> tester_calls() {
  using velloc::i128;
  using velloc::u128;
  const double inf = std::numeric_limits<double>::infinity();
  it::Beta beta;
  // The first field gives 250 + 10 = 260, so 4 wrapped and 255 saturated. The second gives 1 - 2 =
  // -1, so 65535 wrapped and 0 saturated. The last gives 0 - 1, so all 128 bits set or 0. Adding
  // leaves the range only in the first field, subtracting in the second and last, and each flag
  // covers the whole record.
  beta.in_left = {250, 1, 0, 0, 0};
  beta.in_right = {10, 2, 0, 0, 1};
  it::Delta delta;
  delta.add_wrapping = {4, 3, 0, 0, 1};
  delta.add_saturating = {255, 3, 0, 0, 1};
  delta.any_add_outrange = true;
  delta.sub_wrapping = {240, 65535, 0, 0, ~u128{0}};
  delta.sub_saturating = {240, 0, 0, 0, 0};
  delta.any_sub_outrange = true;
  // Each field has all its bits set, which read as a signed number of the same width is -1.
  const it::AlphaUnsigned largest{255, 65535, UINT32_MAX, UINT64_MAX, ~u128{0}};
  // The comparisons are exact, so the float cases need the single-precision std::sin; note that
  // SineF64Endpoint answers with the cosine. A text that does not parse is dropped from a
  // sequence, three texts giving two numbers, but gives an empty option when sent alone. In the
  // enum variants integers are inverted bit by bit, 1 becoming 254, and flags are flipped.
  return {
      call<tarnwick_fw_icd::GetUniqueIdEndpoint>("serial", {}, 77),
      call<it::InvertEndpoint>("invert true", true, false),
      call<it::InvertEndpoint>("invert false", false, true),
      call<it::U8ToI8Endpoint>("u8 to i8", 200, -56),
      call<it::U16ToI16Endpoint>("u16 to i16", 65535, -1),
      call<it::U32ToI32Endpoint>("u32 to i32", 0x80000000u, INT32_MIN),
      call<it::U64ToI64Endpoint>("u64 to i64", UINT64_MAX - 1, -2),
      call<it::U128ToI128Endpoint>("u128 to i128", u128{1} << 127,
                                   static_cast<i128>(u128{1} << 127)),
      call<it::I8ToU8Endpoint>("i8 to u8", -1, 255),
      call<it::I16ToU16Endpoint>("i16 to u16", -2, 65534),
      call<it::I32ToU32Endpoint>("i32 to u32", -1, UINT32_MAX),
      call<it::I64ToU64Endpoint>("i64 to u64", INT64_MIN, std::uint64_t{1} << 63),
      call<it::I128ToU128Endpoint>("i128 to u128", -1, ~u128{0}),
      call<it::SineF32Endpoint>("sine in single precision", 0.5f, std::sin(0.5f)),
      call<it::SineF64Endpoint>("cosine in double precision", 0.5, std::cos(0.5)),
      call<it::LowercaseEndpoint>("lower case with final sigma", "ΚΑΛΗΜΕΡΑ ΣΑΣ", "καλημερα σας"),
      call<it::OptStrNumEndpoint>("a number", "-1.25e2", -125.0),
      call<it::OptStrNumEndpoint>("not a number", "1e", std::nullopt),
      call<it::OptStrNumEndpoint>("no text", std::nullopt, std::nullopt),
      call<it::EchoUnitEndpoint>("unit", {}, {}),
      call<it::EchoUnitStructEndpoint>("unit struct", {}, {}),
      call<it::SineNtEndpoint>("newtype sine", it::MyNtStruct{1.0}, it::MyNtStruct{std::sin(1.0)}),
      call<it::SeqStrNumEndpoint>("numbers that parse", {"3", "three", "-inf"}, {3.0, -inf}),
      call<it::EchoOneTupEndpoint>("one-tuple", {2.5}, {2.5}),
      call<it::EchoTwoTupEndpoint>("two-tuple", {true, "two"}, {true, "two"}),
      call<it::EchoThreeTupEndpoint>("three-tuple", {-3, 3000, -300000}, {-3, 3000, -300000}),
      call<it::EchoOneTupStructEndpoint>("one-field tuple struct", {-1.5}, {-1.5}),
      call<it::EchoTwoTupStructEndpoint>("two-field tuple struct", {false, "x"}, {false, "x"}),
      call<it::EchoThreeTupStructEndpoint>("three-field tuple struct", {127, 65535, INT32_MIN},
                                           {127, 65535, INT32_MIN}),
      call<it::MapStrNumEndpoint>("numbers to text", {{"x", 0.1}, {"y", 1e21}, {"z", -0.0}},
                                  {{"x", "0.1"}, {"y", "1000000000000000000000"}, {"z", "-0"}}),
      call<it::StructUToIEndpoint>("every largest field is -1", largest, {-1, -1, -1, -1, -1}),
      call<it::StructMathEndpoint>("record arithmetic", beta, delta),
      call<it::EchoEnumEndpoint>("unit variant", it::UnitVariant{}, it::UnitVariant{}),
      call<it::EchoEnumEndpoint>("newtype variant", 0.5f, std::sin(0.5f)),
      call<it::EchoEnumEndpoint>("tuple variant", it::TupleVariant{1, true, "aé"},
                                 it::TupleVariant{254, false, "AÉ"}),
      call<it::EchoEnumEndpoint>("struct variant", it::StructVariant{1, true},
                                 it::StructVariant{254, false}),
      refused("a body that does not decode", VarKey(it::InvertEndpoint::REQ_KEY), {0x02},
              it::InvertEndpoint::RESP_KEY, standard_icd::DeserFailed{}),
      refused("a 1-byte key", VarKey(it::InvertEndpoint::REQ_KEY).shrunk_to(VarKeyKind::Key1),
              {0x00}, it::InvertEndpoint::RESP_KEY, standard_icd::KeyTooSmall{}),
      refused("unknown key", VarKey(velloc_rpc::Key2{{0x00, 0x00}}), {},
              it::InvertEndpoint::RESP_KEY, standard_icd::UnknownKey{}),
  };
}

TEST(SimulatedDevices, InterfaceTester) {
  const std::vector<Call> calls = tester_calls();
  rt::block_on([&]() -> rt::awaitable<void> {
    HostClient client = sim2::new_device(77);
    co_await expect_answer<standard_icd::PingEndpoint>(client, "ping", 7, 7);
    EXPECT_EQ(client.key_width(), VarKeyKind::Key2);

    // Requested with a 2-byte key that shares its first byte with "simulator/convert/i8u8".
    const std::optional<SchemaReport> report = co_await fetch_report(client);
    if (!report) co_return;
    expect_declared<it::Types, it::Endpoints, it::TopicsOut>(*report);

    co_await run_calls(client, calls);
    // Has to stay last, as it ends the device that the calls run against.
    co_await reset(client);
  }());
}

TEST(SimulatedDevices, DroppedClientEndsTheDevice) {
  // Without its client, the tester's server ends with its link; nothing is left waiting.
  rt::block_on([]() -> rt::awaitable<void> {
    // Taken as bare link ends, so that the sending half can be destroyed in the block below while
    // the receiving half stays to see the device close its side.
    HostEnds host = sim2::impls::spawn_device(5);
    { auto gone = std::move(host.to_device); }
    // An empty result means the device let go of its end; a server still waiting would leave this
    // recv hanging.
    EXPECT_FALSE((co_await host.to_host.recv()).has_value());
  }());
}

TEST(ProcessStop, EndsEveryDeviceSilently) {
  // Closes the process-wide signal for good, so in a process of its own.
  tarnwick::stopper::testing::in_own_process([] {
    // Set up before the devices exist, so that none of their lines is missed, and read after both
    // links have closed.
    velloc_rpc::host_client::testing::LogCapture capture("tarnwick::connections::sim");
    rt::block_on([]() -> rt::awaitable<void> {
      HostClient simulator = sim::new_device(1);
      HostClient tester = sim2::new_device(2);
      // The answered pings show that both devices are running, so the stop meets live tasks and
      // not ones yet to start.
      co_await expect_answer<standard_icd::PingEndpoint>(simulator, "ping", 1, 1);
      co_await expect_answer<standard_icd::PingEndpoint>(tester, "ping", 2, 2);
      // One call on a temporary Stopper ends both devices, since the signal belongs to the process
      // and not to the object.
      tarnwick::stopper::Stopper().stop();
      co_await simulator.wait_closed();
      co_await tester.wait_closed();
    }());
    // The Simulator's tasks were abandoned where they stood, not ended by a failed send.
    EXPECT_TRUE(capture.lines().empty());
  });
}

}  // namespace
