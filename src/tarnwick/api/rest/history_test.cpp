// The history endpoints against a real registry in a temporary folder, handler by handler: every
// message and status in the order the checks run, the reply orders of both directions, walks over
// a few hundred lines, and a simulator's temperature messages decoded by their stored schema.

#include "tarnwick/api/rest/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <tuple>

#include "icd/rest.h"
#include "icd/sim.h"
#include "rt/task.h"
#include "tarnwick/api/rest/api.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7_testing.h"
#include "testkit/files.h"
#include "velloc/ser.h"
#include "velloc_schema/schema.h"

namespace tarnwick::api::rest {
namespace {

using state::uuid7_testing::id_at;
using velloc_schema::schema::owned::OwnedNamedType;

// Success and failure are flattened into one shape, so a table of cases can compare either kind
// with the same fields.
struct Answer {
  unsigned status;
  std::string body;  // the message of an error
  bool cors;         // carries Access-Control-Allow-Origin
};

// The expected text of one log row, built with the same append_json the handlers write with.
// Comparisons against it therefore pin which rows are chosen and in what order, not how a row is
// escaped.
std::string line(std::uint64_t ms, std::uint8_t n, std::string_view msg) {
  std::string out;
  tarnwick_api_icd::rest::append_json(out,
                                      tarnwick_api_icd::rest::Log{id_at(ms, n), std::string(msg)});
  return out;
}

// The handlers are called directly on a registry that holds device 5, with three lines and a
// temperature topic, and device 7, with neither lines nor reported topics. The cases use id 9 for
// a device that was never stored, so adding a device 9 here would break them.
class HistoryEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    put_device(5, temperature_report());
    put_device(7, {});
    // The first element is spelled as a std::tuple because the type of the whole list is deduced
    // from it; the braced ones after it convert to that type. Its numbers are ints, hence the cast
    // of n below. Lines a and c share n = 0 and differ in their milliseconds.
    for (auto [ms, n, msg] : {std::tuple{1000, 0, "a"}, {2000, 1, "b"}, {3000, 0, "c \"q\""}}) {
      rt::block_on(devices->record_log(5, LogEntry{msg, id_at(ms, static_cast<std::uint8_t>(n))}));
    }
  }

  // topics_json finds a message's type by comparing both path and key with the report's entries,
  // so the messages a test records must use this same pair to be decoded.
  static velloc_rpc::host_client::SchemaReport temperature_report() {
    velloc_rpc::host_client::SchemaReport report;
    report.topics_out.push_back(
        {std::string(TEMPERATURE_PATH), TEMPERATURE_KEY,
         OwnedNamedType::from(
             velloc_schema::schema::named_type_of<tarnwick_sim_icd::Temperature>())});
    return report;
  }

  // Writes the device row straight into the table in a transaction of its own, with no connected
  // device needed. The row's key and d.serial are both set from the same number and have to agree.
  void put_device(std::uint64_t serial, velloc_rpc::host_client::SchemaReport schema) {
    state::DeviceState d;
    d.serial = serial;
    d.name = "dev";
    d.schema = std::move(schema);
    state::RegistryTx write(devices->keyspace());
    devices->tables().devices.insert(write.tx(), state::Serial64::from_u64(serial), d);
    std::move(write).commit();
  }

  // Runs a handler to its end without the router, so devid and query arrive exactly as written in
  // the case, percent-encoding included.
  Answer call(Handler handler, std::string devid, std::string query, bool decors = false) {
    auto ctx = std::make_shared<const Context>(Context{devices, decors});
    HandlerResult r = rt::block_on(handler(ctx, Params{std::move(devid), std::move(query), {}}));
    // A reply and an error keep their headers in different members. The reference points into r,
    // which has to stay alive until the search below is done.
    const Headers& headers = r ? r->headers : r.error().extra_headers;
    const bool cors = std::ranges::any_of(
        headers, [](const Header& h) { return h.name == ALLOW_ORIGIN && h.value == "*"; });
    if (r) return {r->status, r->body, cors};
    return {r.error().status, r.error().message, cors};
  }

  struct Case {
    std::string devid;
    std::string query;
    unsigned status;
    std::string body;
  };
  // Each case twice: without the cross-origin mode and with it, where only the handler's own
  // answers carry the header (the query reader's do not).
  void check(Handler handler, std::initializer_list<Case> cases) {
    // The trace names the device, query and mode, since a failed expectation inside the loop would
    // not otherwise tell which case it belongs to.
    for (const Case& c : cases) {
      for (const bool decors : {false, true}) {
        SCOPED_TRACE(c.devid + "?" + c.query + (decors ? " (decors)" : ""));
        const Answer a = call(handler, c.devid, c.query, decors);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        // The origin of an answer is told by the prefix of the expected body, not of the one
        // received, so a wrong message cannot also change what is expected of the header.
        const bool from_query_reader = c.body.starts_with("unable to parse query string: ");
        EXPECT_EQ(a.cors, decors && !from_query_reader);
      }
    }
  }

  static constexpr std::string_view TEMPERATURE_PATH = tarnwick_sim_icd::TemperatureTopic::PATH;
  static constexpr velloc_schema::key::Key TEMPERATURE_KEY =
      tarnwick_sim_icd::TemperatureTopic::TOPIC_KEY;

  // Members are built in this order and destroyed in reverse: the folder has to exist before the
  // registry opens inside it, and has to outlast the fixture's hold on the registry.
  testkit::TempDir dir_{"rest_history_test"};
  std::shared_ptr<state::Devices> devices =
      state::Devices::open(dir_.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
};

// The prefix has to stay equal to the one check() looks for, or the header expectation of every
// query error turns around.
std::string q(std::string_view s) { return "unable to parse query string: " + std::string(s); }

// The query is read before the device is looked up, so "zz" with no count reports the count.
// 4294967295 is the largest 32-bit count and is accepted, one more is refused. %2B2 decodes to +2
// and reads as 2, which gives the two newest lines, b and c, oldest first. Fields the request does
// not know, such as serial, are passed over.
TEST_F(HistoryEndpoints, NewestLines) {
  const std::string a = line(1000, 0, "a"), b = line(2000, 1, "b"), c = line(3000, 0, "c \"q\"");
  check(handle_get_logs,
        {
            {"5", "", 400, q("missing field `count`")},
            {"zz", "", 400, q("missing field `count`")},
            {"5", "count=", 400, q("cannot parse integer from empty string")},
            {"5", "count=-1", 400, q("invalid digit found in string")},
            {"5", "count=+", 400, q("invalid digit found in string")},
            {"5", "count=1x", 400, q("invalid digit found in string")},
            {"5", "count=4294967296", 400, q("number too large to fit in target type")},
            {"5", "count=1&count=x", 400, q("duplicate field `count`")},
            {"zz", "count=1", 400, "Bad device ID"},
            {"9", "count=1", 400, "Unknown device ID"},
            {"5", "count=0", 200, "[]"},
            {"5", "count=%2B2", 200, "[" + b + "," + c + "]"},
            {"5", "serial=3&count=%2B7", 200, "[" + a + "," + b + "," + c + "]"},
            {"0000000000000005", "count=4294967295", 200, "[" + a + "," + b + "," + c + "]"},
            {"7", "count=5", 200, "[]"},
        });
}

// The order of refusals is query, then device, then the choice between uuid and unix_ms_ts, which
// is why device 9 with both anchors is still "Unknown device ID". For After, the handler lowers
// the anchor by one before asking the registry, so the line b whose id was given comes back;
// Before uses the anchor as it is and leaves b out.
TEST_F(HistoryEndpoints, LogRanges) {
  const std::string a = line(1000, 0, "a"), b = line(2000, 1, "b"), c = line(3000, 0, "c \"q\"");
  const std::string b_id = id_at(2000, 1).to_string();
  // The same id without hyphens, 32 digits long, has to name the same line as the hyphenated form.
  std::string b_simple = b_id;
  std::erase(b_simple, '-');
  check(
      handle_get_logs_range,
      {
          {"5", "", 400, q("missing field `direction`")},
          {"5", "count=1", 400, q("missing field `direction`")},
          {"5", "direction=After", 400, q("missing field `count`")},
          {"5", "direction=before&count=1", 400,
           q("unknown variant `before`, expected `Before` or `After`")},
          {"5", "uuid=&direction=After&count=1", 400,
           q("UUID parsing failed: invalid length: expected length 32 for simple format, "
             "found 0")},
          {"5", "unix_ms_ts=&direction=After&count=1", 400,
           q("cannot parse integer from empty string")},
          {"5", "unix_ms_ts=18446744073709551616&direction=After&count=1", 400,
           q("number too large to fit in target type")},
          {"5", "direction=After&direction=Before&count=1", 400, q("duplicate field `direction`")},
          {"zz", "uuid=x&direction=After&count=1", 400,
           q("UUID parsing failed: invalid character: expected an optional prefix of "
             "`urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1")},
          {"zz", "direction=After&count=1", 400, "Bad device ID"},
          {"9", "uuid=" + b_id + "&unix_ms_ts=1&direction=After&count=1", 400, "Unknown device ID"},
          {"5", "uuid=" + b_id + "&unix_ms_ts=1&direction=After&count=1", 400,
           "must provide ONLY ONE of 'uuid' or 'unix_ms_ts'"},
          {"5", "direction=After&count=1", 400, "must provide 'uuid' or 'unix_ms_ts'"},
          // After includes the anchor's own line; both directions end with the nearest line.
          {"5", "uuid=" + b_id + "&direction=After&count=9", 200, "[" + c + "," + b + "]"},
          {"5", "uuid=" + b_id + "&direction=Before&count=9", 200, "[" + a + "]"},
          {"5", "uuid=" + b_simple + "&direction=After&count=1", 200, "[" + b + "]"},
          {"5", "uuid=%7B" + b_id + "%7D&direction=After&count=1", 200, "[" + b + "]"},
          {"5", "uuid=urn:uuid:" + b_id + "&direction=After&count=1", 200, "[" + b + "]"},
          // An id of another version that names no line.
          {"5", "uuid=00000000-0000-4000-8000-000000000000&direction=After&count=9", 200,
           "[" + c + "," + b + "," + a + "]"},
          {"5", "unix_ms_ts=0&direction=Before&count=9", 200, "[]"},
          {"5", "unix_ms_ts=0&direction=After&count=2", 200, "[" + b + "," + a + "]"},
          {"5", "unix_ms_ts=2000&direction=After&count=9", 200, "[" + c + "," + b + "]"},
          {"5", "unix_ms_ts=2000&direction=Before&count=9", 200, "[" + a + "]"},
          // Instants past an id's 48-bit time field saturate: after everything stored.
          {"5", "unix_ms_ts=281474976710656&direction=Before&count=9", 200,
           "[" + a + "," + b + "," + c + "]"},
          {"5", "unix_ms_ts=281474976710656&direction=After&count=9", 200, "[]"},
          {"5", "unix_ms_ts=0&direction=After&count=0", 200, "[]"},
          {"7", "unix_ms_ts=0&direction=After&count=4294967295", 200, "[]"},
      });
}

// Pages of 37 walked forward and backward over 300 lines give the stored order back, with counts
// both below and above the size read on the request task.
TEST_F(HistoryEndpoints, RangesWalkedBothWaysMatchTheStoredOrder) {
  std::vector<std::string> stored;
  // Three lines share each millisecond: i = 4 gets 10001 with n = 1, and i = 299 gets 10099 with n
  // = 2. Page ends therefore fall between lines of one millisecond, where an instant could not
  // mark the place to resume but an id can.
  for (std::uint64_t i = 0; i < 300; ++i) {
    const velloc::Uuid id = id_at(10'000 + i / 3, static_cast<std::uint8_t>(i % 3));
    rt::block_on(devices->record_log(7, LogEntry{"line " + std::to_string(i), id}));
    stored.push_back(id.to_string());
  }
  // EXPECT is used here because gtest's ASSERT macros return without a value and cannot stand in a
  // lambda that returns a vector. After a failed status the body is an error message, and parsing
  // it as JSON would throw.
  const auto page = [&](const std::string& query) {
    const Answer a = call(handle_get_logs_range, "7", query);
    EXPECT_EQ(a.status, 200u) << a.body;
    std::vector<std::string> ids;
    for (const auto& item : nlohmann::json::parse(a.body)) ids.push_back(item["uuidv7"]);
    return ids;
  };
  // Size 37 asks for 38 or 37 rows, under HISTORY_INLINE_ROWS (256), and is read inline; 1000 asks
  // for 1001 or 1000 and goes through the blocking pool. Both have to give the same walk.
  for (const std::size_t size : {37u, 1000u}) {
    SCOPED_TRACE(size);
    // Forward: each page runs newest first and starts from its anchor's own line.
    std::vector<std::string> forward;
    std::string anchor = "unix_ms_ts=0";
    for (;;) {
      // One more than the page size, because every page after the first spends a row on repeating
      // its anchor. With size 37 the first page brings 38 new lines and the next seven bring 37
      // each, 297 in all; one more brings the last 3.
      std::vector<std::string> ids =
          page(anchor + "&direction=After&count=" + std::to_string(size + 1));
      std::reverse(ids.begin(), ids.end());
      // The first page starts from an instant that no line has, so it repeats nothing. Each later
      // page has to open with the last line already collected; anything else would mean a gap or
      // an overlap.
      if (!forward.empty()) {
        ASSERT_FALSE(ids.empty());
        ASSERT_EQ(ids.front(), forward.back());
        ids.erase(ids.begin());
      }
      // Once the last line is the anchor, the page holds that line alone and is empty after the
      // erase, which ends the walk.
      if (ids.empty()) break;
      forward.insert(forward.end(), ids.begin(), ids.end());
      anchor = "uuid=" + forward.back();
    }
    EXPECT_EQ(forward, stored);
    // Backward: each page runs oldest first and leaves its anchor out.
    std::vector<std::string> backward;
    // An instant later than the last stored one, 10099, so the first page holds the newest lines.
    anchor = "unix_ms_ts=99999999";
    for (;;) {
      const std::vector<std::string> ids =
          page(anchor + "&direction=Before&count=" + std::to_string(size));
      if (ids.empty()) break;
      // The page is already oldest first and older than everything collected, so it goes in front
      // unreversed. Its first line is the farthest from the anchor and becomes the next anchor; as
      // Before leaves that line out, nothing has to be removed.
      backward.insert(backward.begin(), ids.begin(), ids.end());
      anchor = "uuid=" + ids.front();
    }
    EXPECT_EQ(backward, stored);
  }
  const Answer newest = call(handle_get_logs, "7", "count=3");
  EXPECT_EQ(newest.body, "[" + line(10'099, 0, "line 297") + "," + line(10'099, 1, "line 298") +
                             "," + line(10'099, 2, "line 299") + "]");
}

TEST(HistoryReply, KeepsTheNearestLinesThatFitTheBudget) {
  std::vector<std::pair<state::LogKey, std::string>> rows;
  for (std::uint8_t i = 0; i < 4; ++i) {
    // Ids run 4, 3, 2, 1: logs_json expects its rows nearest first and writes them the other way
    // round.
    rows.push_back({state::LogKey{state::Serial64::from_u64(1), id_at(4 - i)}, "x"});
  }
  const std::string all = logs_json(rows, HISTORY_MAX_BODY);
  const std::size_t item = line(1, 0, "x").size();
  // Two brackets, four items and three commas. All four items are equally long, since their ids
  // print at a fixed width and the message is the same.
  ASSERT_EQ(all.size(), 2 + 4 * item + 3);
  // The budget counts 1 for the opening bracket and then each item plus one byte for its comma or
  // closing bracket: 1 + 4 * (item + 1) equals all.size(). An exact fit is kept.
  EXPECT_EQ(logs_json(rows, all.size()), all);
  // One byte short: the farthest line is left out, the nearest (listed last) stays.
  EXPECT_EQ(logs_json(rows, all.size() - 1),
            "[" + line(2, 0, "x") + "," + line(3, 0, "x") + "," + line(4, 0, "x") + "]");
  // A single item needs item + 2 bytes with its brackets, so one byte less leaves an empty array.
  EXPECT_EQ(logs_json(rows, item + 1), "[]");
  EXPECT_EQ(logs_json(rows, item + 2), "[" + line(4, 0, "x") + "]");
  // The two brackets are written whatever the budget, so even a budget of 0 gives a valid empty
  // array.
  EXPECT_EQ(logs_json({}, 0), "[]");
}

TEST_F(HistoryEndpoints, TopicMessagesDecodedByTheStoredSchema) {
  const auto body_of = [](double t) {
    std::vector<std::uint8_t> out;
    velloc::ser::serialize_into(out, tarnwick_sim_icd::Temperature{t});
    return out;
  };
  // Taken from the report SetUp stored for device 5, so path, key and type match what the handler
  // looks up.
  const velloc_rpc::host_client::TopicReport topic = temperature_report().topics_out[0];
  rt::block_on(devices->record_topic_out(5, id_at(5000), topic, body_of(21.5)));
  rt::block_on(devices->record_topic_out(5, id_at(5001), topic, {1, 2}));  // too short for an f64
  rt::block_on(devices->record_topic_out(5, id_at(5002), topic, body_of(-3.25)));
  // Stored under the same path and key but sent to the device: never in this history.
  rt::block_on(devices->record_topic_in(5, id_at(5003), topic, body_of(99)));
  const std::string key = tarnwick_api_icd::rest::foreign::Key::from(TEMPERATURE_KEY).text;
  // The key is also sent in lower case with a leading plus sign, encoded as %2B, and has to parse
  // to the same key.
  std::string lower_key = key;
  for (char& ch : lower_key) ch = static_cast<char>(std::tolower(ch));
  const std::string first =
      "{\"uuidv7\":\"" + id_at(5000).to_string() + "\",\"msg\":{\"temp\":21.5}}";
  const std::string last =
      "{\"uuidv7\":\"" + id_at(5002).to_string() + "\",\"msg\":{\"temp\":-3.25}}";
  const std::string path = "path=simulator/temperature&key=";
  // The key is parsed after the device check, so a bad key with a bad device reports the device.
  // With count=2 the rows read are 5002 and 5001; the second cannot be decoded and is dropped, and
  // 5000 is not fetched in its place.
  check(handle_get_topics,
        {
            {"5", "", 400, q("missing field `path`")},
            {"5", "path=x", 400, q("missing field `key`")},
            {"5", "path=x&key=1", 400, q("missing field `count`")},
            {"5", "path=x&key=1&count=1&path=y", 400, q("duplicate field `path`")},
            {"zz", "path=x&key=zz&count=1", 400, "Bad device ID"},
            {"9", "path=x&key=zz&count=1", 400, "Unknown device ID"},
            {"5", "path=x&key=zz&count=1", 400, "Invalid Key"},
            {"5", "path=x&key=&count=1", 400, "Invalid Key"},
            {"5", path + key + "&count=0", 200, "[]"},
            {"5", path + key + "&count=10", 200, "[" + first + "," + last + "]"},
            {"5", "path=simulator%2Ftemperature&key=%2B" + lower_key + "&count=10", 200,
             "[" + first + "," + last + "]"},
            // The undecodable message counts against the three read, and is not replaced.
            {"5", path + key + "&count=2", 200, "[" + last + "]"},
            {"5", path + key + "&count=4294967295", 200, "[" + first + "," + last + "]"},
            // A path the report does not list, or one the device does not report at all.
            {"5", "path=simulator/temperatur&key=" + key + "&count=10", 200, "[]"},
            {"7", path + key + "&count=10", 200, "[]"},
        });
}

// The registration order is checked with the whole table (router_test); here the routes.
TEST(HistoryRoutes, PathsReachTheirHandlersWithTheQuery) {
  const Api api = build_api(true);
  // Turns a route into text: the status alone for an error, otherwise the operation id, a space
  // and the query. The space stays when the query is empty, which is why some expected strings end
  // in one.
  const auto routed = [&](const char* method, const char* target) -> std::string {
    const Route r = api.table.route(method, target);
    if (const auto* e = std::get_if<HandlerError>(&r)) return std::to_string(e->status);
    return std::string(std::get<Routed>(r).entry->operation_id) + " " +
           std::get<Routed>(r).params.query;
  };
  // Routing does not judge the device id, so "zz" still reaches the handler, which refuses it. The
  // query is handed on undecoded, as a%2Fb shows below.
  EXPECT_EQ(routed("GET", "/api/devices/zz/logs?count=1"), "handle_get_logs count=1");
  EXPECT_EQ(routed("GET", "/api/devices/5/logs/range"), "handle_get_logs_range ");
  EXPECT_EQ(routed("GET", "/api/devices/5/topics?path=a%2Fb"), "handle_get_topics path=a%2Fb");
  EXPECT_EQ(routed("OPTIONS", "/api/devices/5/logs/range"), "handle_get_logs_range_options ");
  // A known path with another method is 405, while a path that matches no route is 404.
  EXPECT_EQ(routed("POST", "/api/devices/5/logs"), "405");
  EXPECT_EQ(routed("GET", "/api/devices/5/logs/other"), "404");
  EXPECT_EQ(routed("OPTIONS", "/api/devices/5/topics"), "handle_get_topics_options ");
  EXPECT_EQ(build_api(false).table.route("OPTIONS", "/api/devices/5/topics").index(), 1u);
}

}  // namespace
}  // namespace tarnwick::api::rest
