// Fetching schema reports from a scripted device.

#include <gtest/gtest.h>

#include <chrono>

#include "rt/sleep.h"
#include "rt/task.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

namespace hct = velloc_rpc::host_client::testing;
using namespace velloc_rpc;
using namespace velloc_rpc::host_client;
using namespace std::chrono_literals;
using header::SeqNum;
using header::VarKeyKind;
using standard_icd::OwnedSchemaData;
using standard_icd::SchemaEndpoint;
using standard_icd::SchemaTopic;
using standard_icd::SchemaTotals;
using standard_icd::TopicDirection;
using velloc_schema::key::Key;
using velloc_schema::key::key_for;
using velloc_schema::schema::owned::OwnedNamedType;

// Sample payload that is not among the pre-filled types, so its key can be matched only when the
// device streams its tree.
struct Reading {
  std::uint16_t id = 0;
  double value = 0;
};

}  // namespace

// Specialized outside the unnamed namespace, because a specialization has to stand in a namespace
// that encloses velloc.
template <>
struct velloc::Describe<Reading> : velloc::Struct<"Reading", velloc::field<"id", &Reading::id>,
                                                  velloc::field<"value", &Reading::value>> {};

namespace {

const OwnedNamedType READING =
    OwnedNamedType::from(velloc_schema::schema::named_type_of<Reading>());
// The key covers the path as well as the type, so it matches Reading on "dev/reading" and not on
// another path.
const Key READING_KEY = key_for<Reading>("dev/reading");
// The ping takes and returns a u32 on one path, so this key serves as request key and response key
// alike.
const Key PING_KEY = standard_icd::PingEndpoint::REQ_KEY;

// What the scripted device sends. The totals go out as given and are not counted from the items,
// so a test can make the two disagree.
struct Script {
  std::vector<OwnedSchemaData> items;
  SchemaTotals totals;
  std::chrono::milliseconds delay{0};                // before the first item
  std::vector<std::vector<std::uint8_t>> raw_items;  // bodies sent first, as they are
};

// Serves one schema request the way a device does: the items on the schema-data topic, numbered
// with 2-byte sequence numbers and folded keys, then the totals.
rt::awaitable<void> serve(hct::ScriptedDevice& dev, Script script) {
  auto req = co_await dev.next();
  EXPECT_EQ(req->header.key, header::VarKey(standard_icd::GetAllSchemasEndpoint::REQ_KEY));
  // The collector's item wait is already running at this point, so a delay longer than that wait
  // makes it give up before the first item.
  co_await rt::sleep(script.delay);
  const Key topic = standard_icd::GetAllSchemaDataTopic::TOPIC_KEY;
  // One counter runs through both loops: after a single raw body with number 0, the first typed
  // item gets number 1.
  std::uint16_t n = 0;
  for (auto& body : script.raw_items) {
    RpcFrame f{{topic, SeqNum::seq2(n++)}, body};
    co_await dev.send(f);
  }
  for (const OwnedSchemaData& item : script.items) {
    co_await dev.send_msg(topic, VarKeyKind::Key2, SeqNum::seq2(n++), item);
  }
  // The totals come last, as get_schema_report expects. They do not end the collection, which runs
  // on until no item has come for the item wait.
  co_await dev.reply(*req, standard_icd::GetAllSchemasEndpoint::RESP_KEY, VarKeyKind::Key2,
                     script.totals);
}

// Far above the device's default item wait, so that a loaded machine (sanitizer builds, parallel
// test runs) cannot make the scripted device look late.
constexpr std::chrono::milliseconds PATIENT_WAIT{500};

// Runs one fetch against a fresh link and device. The script and the wait go in as coroutine
// parameters, so they live in its frame and nothing hangs on the lambda object.
std::expected<SchemaReport, SchemaReportError> fetch(
    Script script, std::chrono::milliseconds item_wait = PATIENT_WAIT) {
  return rt::block_on([](Script s, std::chrono::milliseconds wait)
                          -> rt::awaitable<std::expected<SchemaReport, SchemaReportError>> {
    auto link = hct::make_link(false);
    auto device = rt::spawn(serve(link.device, std::move(s)));
    auto report = co_await link.client.get_schema_report(wait);
    // The serving task holds a reference to link.device, a local of this coroutine, so it has to
    // finish before the link is destroyed.
    co_await device.join();
    co_return report;
  }(std::move(script), item_wait));
}

// A consistent device that the tests below spoil in one place at a time.
Script full_device() {
  Script s;
  // Keyed items first, types last: the order does not matter.
  s.items.push_back(SchemaEndpoint{"velloc-rpc/ping", PING_KEY, PING_KEY});
  s.items.push_back(SchemaTopic{"dev/reading", READING_KEY, TopicDirection::ToClient});
  // Same path and key as the item before it; the direction alone decides which topic list it
  // joins.
  s.items.push_back(SchemaTopic{"dev/reading", READING_KEY, TopicDirection::ToServer});
  s.items.push_back(SchemaTopic{"velloc-rpc/logging", standard_icd::LoggingTopic::TOPIC_KEY,
                                TopicDirection::ToClient});
  s.items.push_back(READING);
  // Already pre-filled, so the set drops it as a duplicate, though the totals still count it as
  // sent.
  s.items.push_back(OwnedNamedType::from(velloc_schema::schema::named_type_of<std::uint32_t>()));
  // In order: 2 types, 1 endpoint, 1 topic in, 2 topics out, 0 errors.
  s.totals = SchemaTotals{2, 1, 1, 2, 0};
  return s;
}

TEST(SchemaFetch, BuildsTheReportFromTheStream) {
  Script s = full_device();
  s.raw_items.push_back({0x05});  // an unknown variant: skipped
  // Had the unknown item ended the collection, no endpoint or topic would have arrived and the
  // fetch would fail as incomplete.
  auto report = fetch(s);
  ASSERT_TRUE(report) << debug_string(report.error());
  EXPECT_EQ(report->types.size(), 19u);  // 18 pre-filled, u32 among them, and Reading
  ASSERT_EQ(report->endpoints.size(), 1u);
  EXPECT_EQ(report->endpoints[0].req_ty.name, "u32");
  ASSERT_EQ(report->topics_out.size(), 2u);
  // Entries keep the order of the stream: the reading topic was sent before the logging topic.
  EXPECT_EQ(report->topics_out[0].ty, READING);
  EXPECT_EQ(report->topics_out[1].path, "velloc-rpc/logging");
  ASSERT_EQ(report->topics_in.size(), 1u);
  EXPECT_EQ(report->topics_in[0].key, READING_KEY);
}

// The device streams no type at all, yet the ping resolves, because u32 is in every new report.
TEST(SchemaFetch, PingOnlyDeviceNeedsNoTypes) {
  Script s;
  s.items.push_back(SchemaEndpoint{"velloc-rpc/ping", PING_KEY, PING_KEY});
  s.totals = SchemaTotals{0, 1, 0, 0, 0};
  auto report = fetch(s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->endpoints[0].resp_ty.name, "u32");
}

TEST(SchemaFetch, Failures) {
  // Without the Reading tree the key of "dev/reading" finds no match. This is reported before the
  // totals are compared, so they need no change.
  Script unmatched = full_device();
  std::erase_if(unmatched.items, [](const OwnedSchemaData& i) {
    return std::holds_alternative<OwnedNamedType>(i) && std::get<OwnedNamedType>(i) == READING;
  });
  EXPECT_EQ(fetch(unmatched).error(), SchemaReportError::unmatched_key());

  Script errors = full_device();
  // Every item arrives and the counts agree; the error count alone makes the report incomplete.
  errors.totals.errors = 1;
  EXPECT_EQ(fetch(errors).error(), SchemaReportError::incomplete());

  Script wrong_count = full_device();
  // One device-bound topic arrives where the totals claim none: a surplus is refused just like a
  // shortage.
  wrong_count.totals.topics_in_sent = 0;
  EXPECT_EQ(fetch(wrong_count).error(), SchemaReportError::incomplete());

  // Items that start after the collector has given up are not waited for.
  Script late = full_device();
  late.delay = 200ms;
  // The case holds only while the default item wait is shorter than the 200 ms delay. The report
  // then has 0 endpoints against the 1 in the totals.
  EXPECT_EQ(fetch(late, HostClient::SCHEMA_ITEM_WAIT).error(), SchemaReportError::incomplete());

  // types_sent is not compared.
  Script types = full_device();
  // The device sent 2 types, and a claim of 3 still passes.
  types.totals.types_sent = 3;
  EXPECT_TRUE(fetch(types));
}

// Both ways the request itself can fail here: the device answers with an error, or the client is
// closed before the fetch starts.
TEST(SchemaFetch, RequestFailures) {
  auto r = rt::block_on([]() -> rt::awaitable<std::expected<SchemaReport, SchemaReportError>> {
    auto link = hct::make_link(false);
    auto device = rt::spawn([](hct::ScriptedDevice& dev) -> rt::awaitable<void> {
      auto req = co_await dev.next();
      co_await dev.error(*req, VarKeyKind::Key1, standard_icd::UnknownKey{});
    }(link.device));
    // No item is streamed, but the collector is still joined before the request error is returned.
    auto report = co_await link.client.get_schema_report();
    co_await device.join();
    co_return report;
  }());
  EXPECT_EQ(r.error(),
            SchemaReportError::request(RequestError::device_error(standard_icd::UnknownKey{})));
  EXPECT_EQ(debug_string(r.error()), "Request(DeviceError(UnknownKey))");

  auto closed = rt::block_on([]() -> rt::awaitable<std::expected<SchemaReport, SchemaReportError>> {
    auto link = hct::make_link(false);
    // No device is needed: the fetch fails on the closed client before anything has to be
    // answered.
    link.client.close();
    co_return co_await link.client.get_schema_report();
  }());
  EXPECT_EQ(closed.error(), SchemaReportError::request(RequestError::connection_closed()));
}

}  // namespace
