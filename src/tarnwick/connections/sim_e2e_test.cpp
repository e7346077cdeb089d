// Both simulated devices as the hub sees them: a host client over the in-memory link pings each,
// fetches its schema report, calls its endpoints, receives its topics and log lines, and resets it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "icd/interface_tester.h"
#include "icd/sim.h"
#include "rt/task.h"
#include "tarnwick/connections/sim.h"
#include "tarnwick/connections/sim2.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::connections;
using velloc_rpc::header::VarKeyKind;
using velloc_rpc::host_client::HostClient;
using velloc_rpc::host_client::RequestError;
using velloc_rpc::host_client::SchemaReport;
namespace icd = tarnwick_sim_icd;
namespace it = tarnwick_sim_icd::interface_tester;
namespace standard_icd = velloc_rpc::standard_icd;
namespace owned = velloc_schema::schema::owned;

// Values of record types are built into locals before a co_await: g++ 12 mishandles aggregates
// built inside a co_await expression.

// Every type, endpoint and host-bound topic of the interface lists is in the report.
template <class Types, class Endpoints, class TopicsOut>
void expect_declared(const SchemaReport& report) {
  for (const velloc_schema::schema::NamedType* t : Types::ENTRIES) {
    EXPECT_TRUE(report.types.contains(owned::OwnedNamedType::from(*t))) << t->name;
  }
  ASSERT_EQ(report.endpoints.size(), Endpoints::ENTRIES.size());
  for (const velloc_rpc::server::EndpointEntry& e : Endpoints::ENTRIES) {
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

template <class E>
rt::awaitable<void> expect_answer(HostClient& client, typename E::Request request,
                                  typename E::Response want) {
  const auto got = co_await client.send_resp<E>(std::move(request));
  if (!got) {
    ADD_FAILURE() << E::PATH << ": " << debug_string(got.error());
    co_return;
  }
  EXPECT_TRUE(*got == want) << E::PATH;
}

// Resets the device and waits for the connection to end.
rt::awaitable<void> reset(HostClient& client) {
  // The reply races the device's closing link: it may arrive, or the request end with the link.
  const auto r = co_await client.send_resp<icd::BootloaderResetEndpoint>(velloc::Unit{});
  if (!r) {
    EXPECT_TRUE(r.error().kind() == RequestError::Kind::ConnectionClosed ||
                r.error() == RequestError::device_error(standard_icd::SerFailed{}))
        << debug_string(r.error());
  }
  co_await client.wait_closed();
}

TEST(SimulatedDevices, Simulator) {
  rt::block_on([]() -> rt::awaitable<void> {
    HostClient client = sim::new_device(0xC0FFEE, {10ms, 10ms, 20ms});
    co_await expect_answer<standard_icd::PingEndpoint>(client, 42, 42);
    EXPECT_EQ(client.key_width(), VarKeyKind::Key1);

    auto report = co_await client.get_schema_report();
    if (!report) {
      ADD_FAILURE() << debug_string(report.error());
      co_return;
    }
    namespace s = icd::simulator;
    expect_declared<s::Types, s::Endpoints, s::TopicsOut>(*report);

    co_await expect_answer<tarnwick_fw_icd::GetUniqueIdEndpoint>(client, {}, 0xC0FFEE);
    const icd::Rgb8 black{}, colour{1, 2, 3};
    co_await expect_answer<icd::GetStatusLedEndpoint>(client, {}, black);
    co_await expect_answer<icd::SetStatusLedEndpoint>(client, colour, {});
    co_await expect_answer<icd::GetStatusLedEndpoint>(client, {}, colour);

    // Readings n * pi under consecutive sequence numbers; log lines from the canned set.
    auto readings = co_await client.subscribe_multi_raw(icd::TemperatureTopic::TOPIC_KEY, 16);
    auto logs = co_await client.subscribe_multi<standard_icd::LoggingTopic>(16);
    std::optional<std::uint32_t> last;
    for (int i = 0; i < 5; ++i) {
      auto frame = co_await readings->recv();
      if (!frame) break;
      EXPECT_EQ(frame->header.key.kind(), VarKeyKind::Key1);
      const std::uint32_t n = frame->header.seq_no.value();
      if (last) {
        EXPECT_EQ(n, *last + 1);
      }
      last = n;
      EXPECT_EQ(velloc::de::from_bytes<icd::Temperature>(frame->body)->temp,
                static_cast<double>(n) * 3.141592653589793);
    }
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

TEST(SimulatedDevices, InterfaceTester) {
  rt::block_on([]() -> rt::awaitable<void> {
    HostClient client = sim2::new_device(77);
    co_await expect_answer<standard_icd::PingEndpoint>(client, 7, 7);
    EXPECT_EQ(client.key_width(), VarKeyKind::Key2);

    auto report = co_await client.get_schema_report();
    if (!report) {
      ADD_FAILURE() << debug_string(report.error());
      co_return;
    }
    expect_declared<it::Types, it::Endpoints, it::TopicsOut>(*report);

    // Every endpoint of the tester once at least (the reset last).
    using velloc::i128;
    using velloc::u128;
    co_await expect_answer<tarnwick_fw_icd::GetUniqueIdEndpoint>(client, {}, 77);
    co_await expect_answer<it::InvertEndpoint>(client, true, false);
    co_await expect_answer<it::U8ToI8Endpoint>(client, 200, -56);
    co_await expect_answer<it::U16ToI16Endpoint>(client, 65535, -1);
    co_await expect_answer<it::U32ToI32Endpoint>(client, 0x80000000u, INT32_MIN);
    co_await expect_answer<it::U64ToI64Endpoint>(client, UINT64_MAX - 1, -2);
    co_await expect_answer<it::U128ToI128Endpoint>(client, u128{1} << 127,
                                                   static_cast<i128>(u128{1} << 127));
    co_await expect_answer<it::I8ToU8Endpoint>(client, -1, 255);
    co_await expect_answer<it::I16ToU16Endpoint>(client, -2, 65534);
    co_await expect_answer<it::I32ToU32Endpoint>(client, -1, UINT32_MAX);
    co_await expect_answer<it::I64ToU64Endpoint>(client, INT64_MIN, std::uint64_t{1} << 63);
    co_await expect_answer<it::I128ToU128Endpoint>(client, -1, ~u128{0});
    co_await expect_answer<it::SineF32Endpoint>(client, 0.5f, std::sin(0.5f));
    co_await expect_answer<it::SineF64Endpoint>(client, 0.5, std::cos(0.5));
    co_await expect_answer<it::LowercaseEndpoint>(client, "ΚΑΛΗΜΕΡΑ ΣΑΣ", "καλημερα σας");
    co_await expect_answer<it::OptStrNumEndpoint>(client, "-1.25e2", -125.0);
    co_await expect_answer<it::OptStrNumEndpoint>(client, "1e", std::nullopt);
    co_await expect_answer<it::EchoUnitEndpoint>(client, {}, {});
    co_await expect_answer<it::EchoUnitStructEndpoint>(client, {}, {});
    const it::MyNtStruct nt{1.0}, nt_sine{std::sin(1.0)};
    co_await expect_answer<it::SineNtEndpoint>(client, nt, nt_sine);
    const std::vector<std::string> texts{"3", "three", "-inf"};
    const std::vector<double> numbers{3.0, -INFINITY};
    co_await expect_answer<it::SeqStrNumEndpoint>(client, texts, numbers);
    const std::tuple<double> one(2.5);
    co_await expect_answer<it::EchoOneTupEndpoint>(client, one, one);
    const std::tuple<bool, std::string> two(true, "two");
    co_await expect_answer<it::EchoTwoTupEndpoint>(client, two, two);
    const std::tuple<std::int8_t, std::uint16_t, std::int32_t> three(-3, 3000, -300000);
    co_await expect_answer<it::EchoThreeTupEndpoint>(client, three, three);
    const it::OneTupStruct one_struct{-1.5};
    co_await expect_answer<it::EchoOneTupStructEndpoint>(client, one_struct, one_struct);
    const it::TwoTupStruct two_struct{false, "x"};
    co_await expect_answer<it::EchoTwoTupStructEndpoint>(client, two_struct, two_struct);
    const it::ThreeTupStruct three_struct{127, 65535, INT32_MIN};
    co_await expect_answer<it::EchoThreeTupStructEndpoint>(client, three_struct, three_struct);
    const std::unordered_map<std::string, double> values{{"x", 0.1}, {"y", 1e21}};
    const std::unordered_map<std::string, std::string> formatted{{"x", "0.1"},
                                                                 {"y", "1000000000000000000000"}};
    co_await expect_answer<it::MapStrNumEndpoint>(client, values, formatted);
    const it::AlphaUnsigned max{255, 65535, UINT32_MAX, UINT64_MAX, ~u128{0}};
    co_await expect_answer<it::StructUToIEndpoint>(client, max,
                                                   it::AlphaSigned{-1, -1, -1, -1, -1});
    it::Beta beta;
    beta.in_left.b = 1;
    beta.in_right.b = 2;
    it::Delta delta;
    delta.add_wrapping.b = delta.add_saturating.b = 3;
    delta.sub_wrapping.b = 65535;
    delta.any_sub_outrange = true;
    co_await expect_answer<it::StructMathEndpoint>(client, beta, delta);
    const it::ExampleEnum tuple(it::TupleVariant{1, true, "aé"});
    const it::ExampleEnum tuple_echo(it::TupleVariant{254, false, "AÉ"});
    co_await expect_answer<it::EchoEnumEndpoint>(client, tuple, tuple_echo);
    const it::ExampleEnum newtype(0.5f), newtype_echo(std::sin(0.5f));
    co_await expect_answer<it::EchoEnumEndpoint>(client, newtype, newtype_echo);

    // A body the endpoint cannot decode is the device's error, matched to its request.
    velloc_rpc::host_client::RpcFrame bad{{velloc_rpc::header::VarKey(it::InvertEndpoint::REQ_KEY),
                                           velloc_rpc::header::SeqNum::seq4(999)},
                                          {0x02}};
    const auto refused =
        co_await client.send_resp_raw(std::move(bad), it::InvertEndpoint::RESP_KEY);
    EXPECT_TRUE(!refused &&
                refused.error() == RequestError::device_error(standard_icd::DeserFailed{}));

    co_await reset(client);
  }());
}

TEST(SimulatedDevices, DroppedClientEndsTheDevice) {
  // Without its client, the tester's server ends with its link; nothing is left waiting.
  rt::block_on([]() -> rt::awaitable<void> {
    HostEnds host = sim2::impls::spawn_device(5);
    { auto gone = std::move(host.to_device); }
    EXPECT_FALSE((co_await host.to_host.recv()).has_value());
  }());
}

}  // namespace
