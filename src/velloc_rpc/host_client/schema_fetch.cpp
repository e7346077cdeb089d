// Fetching a device's schema report: the device streams its types, endpoints and topics on the
// schema-data topic before it answers the schema request with its totals; the report is rebuilt
// from that stream and checked against the totals.

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "velloc_rpc/host_client/host_client.h"

namespace velloc_rpc::host_client {

namespace {

using standard_icd::OwnedSchemaData;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// The stream ends when no item has arrived for the item wait. A device that keeps streaming is cut
// off after MAX_SCHEMA_ITEMS items or MAX_COLLECT_TIME in all, far beyond any real interface (the
// largest in this system has 59 items and streams them in well under a second), so that it can
// neither grow the host's memory nor hold up its management for ever.
constexpr std::size_t MAX_SCHEMA_ITEMS = 4096;
constexpr auto MAX_COLLECT_TIME = 10s;

rt::awaitable<std::vector<OwnedSchemaData>> collect(MultiSubscription<OwnedSchemaData> sub,
                                                    std::chrono::milliseconds item_wait) {
  std::vector<OwnedSchemaData> items;
  const auto give_up = steady_clock::now() + MAX_COLLECT_TIME;
  auto deadline = std::min(steady_clock::now() + item_wait, give_up);
  while (items.size() < MAX_SCHEMA_ITEMS) {
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    auto r = co_await rt::race(sub.recv(), rt::sleep(deadline - now));
    if (r.index() == 1) break;
    auto& got = std::get<0>(r);
    if (!got) break;  // lagged or closed
    items.push_back(std::move(*got));
    deadline = std::min(steady_clock::now() + item_wait, give_up);
  }
  co_return items;
}

}  // namespace

rt::awaitable<std::expected<SchemaReport, SchemaReportError>> HostClient::get_schema_report(
    std::chrono::milliseconds item_wait) {
  // Subscribed before the request goes out, so no item sent in reply can be missed.
  auto sub = co_await subscribe_multi<standard_icd::GetAllSchemaDataTopic>(64);
  if (!sub)
    co_return std::unexpected(SchemaReportError::request(RequestError::connection_closed()));
  rt::JoinHandle<std::vector<OwnedSchemaData>> collector =
      rt::spawn(collect(std::move(*sub), item_wait));

  auto totals = co_await send_resp<standard_icd::GetAllSchemasEndpoint>(velloc::Unit{});
  std::optional<std::vector<OwnedSchemaData>> items;
  try {
    items = co_await collector.join();
  } catch (const std::exception&) {
  }
  if (!totals) co_return std::unexpected(SchemaReportError::request(totals.error()));
  if (!items) co_return std::unexpected(SchemaReportError::collector_failed());

  // Every type first, so the order in which the device streams its items does not matter.
  SchemaReport report;
  std::vector<OwnedSchemaData*> keyed;
  for (OwnedSchemaData& item : *items) {
    if (auto* t = std::get_if<velloc_schema::schema::owned::OwnedNamedType>(&item)) {
      report.types.insert(std::move(*t));
    } else {
      keyed.push_back(&item);
    }
  }
  for (OwnedSchemaData* item : keyed) {
    bool ok;
    if (auto* e = std::get_if<standard_icd::SchemaEndpoint>(item)) {
      ok = report.add_endpoint(std::move(e->path), e->request_key, e->response_key);
    } else {
      auto& t = std::get<standard_icd::SchemaTopic>(*item);
      ok = t.direction == standard_icd::TopicDirection::ToClient
               ? report.add_topic_out(std::move(t.path), t.key)
               : report.add_topic_in(std::move(t.path), t.key);
    }
    if (!ok) co_return std::unexpected(SchemaReportError::unmatched_key());
  }
  // types_sent is not compared: the set merges duplicates and holds the pre-filled types.
  if (totals->errors != 0 || totals->endpoints_sent != report.endpoints.size() ||
      totals->topics_in_sent != report.topics_in.size() ||
      totals->topics_out_sent != report.topics_out.size()) {
    co_return std::unexpected(SchemaReportError::incomplete());
  }
  co_return report;
}

}  // namespace velloc_rpc::host_client
