// The REST API of a headless service with a simulator and an interface tester, reached as scripts
// and browsers reach it: curl over loopback, plain, TLS (trusting only ca-cert.pem) and HTTP/2
// with prior knowledge; statuses, headers in order and bodies byte for byte.

// GCC 12 warns about std::function members inside std::regex that it cannot see initialised
// (at -O1 with the sanitizers): a known false positive of the library's regex code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rest/rest_fixture.h"
#include "tarnwick/api/rest/websocket_testing.h"

namespace rest_test {
namespace {

using namespace e2e::rest;
using testkit::read_all;

TEST_F(RestApi, PlainRequestsAndTheirReplies) {
  const pid_t pid = start_service("insecure");
  const Response list = get("/api/devices");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.names(), (std::vector<std::string>{"content-type", "x-request-id"}));
  EXPECT_EQ(list.header("content-type"), "application/json");
  const std::string sim = serial_of(list.body, "Simulator");
  const std::string tester = serial_of(list.body, "InterfaceTester");
  EXPECT_TRUE(list.body.starts_with("[{\"serial\":\"")) << list.body;
  // Serial order, compact, every member.
  EXPECT_EQ(list.body.find(std::min(sim, tester)) < list.body.find(std::max(sim, tester)), true);
  EXPECT_NE(list.body.find("\"is_connected\":true,\"manufacturer\":\"Simulator\",\"product\":"),
            std::string::npos)
      << list.body;

  // The same list with a trailing slash, a doubled slash and a query string.
  const auto same_list = [&](const Response& r) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, list.body);
  };
  same_list(get("/api/devices/"));
  same_list(get("//api//devices?ignored=1", {"--path-as-is"}));

  // Schemas: by the listed serial, in lower case and with a plus sign; the lists after "types"
  // keep their order, so everything from "topics_in" on is the same.
  const Response schemas = get("/api/devices/" + sim + "/schemas");
  ASSERT_EQ(schemas.status, 200u) << schemas.body;
  EXPECT_TRUE(schemas.body.starts_with("{\"types\":[{\"name\":")) << schemas.body;
  const std::size_t tail = schemas.body.find(",\"topics_in\":[");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_NE(schemas.body.find(",\"topics_out\":["), std::string::npos);
  EXPECT_NE(schemas.body.find(",\"endpoints\":[{\"path\":"), std::string::npos);
  EXPECT_TRUE(std::regex_search(schemas.body, std::regex("\"req_key\":\"[0-9A-F]{16}\"")));
  std::string lower = sim;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  for (const std::string& id : {lower, "%2B" + sim, "0000" + sim}) {
    const Response again = get("/api/devices/" + id + "/schemas");
    EXPECT_EQ(again.status, 200u) << id;
    const std::size_t t = again.body.find(",\"topics_in\":[");
    ASSERT_NE(t, std::string::npos) << id;
    EXPECT_EQ(again.body.substr(t), schemas.body.substr(tail)) << id;
  }

  // Errors, each with the request id of its header in its body.
  expect_errors({
      {{}, "/api/devices/zz/schemas", 400, "Bad device ID"},
      {{}, "/api/devices/-1/schemas", 400, "Bad device ID"},
      {{}, "/api/devices/0x1F/schemas", 400, "Bad device ID"},
      {{}, "/api/devices/%20" + sim + "/schemas", 400, "Bad device ID"},
      {{}, "/api/devices/10000000000000000/schemas", 400, "Bad device ID"},
      {{}, "/api/devices/0FFFFFFFFFFFFFFFF/schemas", 400, "Unknown device ID"},
      {{}, "/api/devices/0/schemas", 400, "Unknown device ID"},
      {{}, "/api", 404, "Not Found"},
      {{}, "/api/devices/" + sim, 404, "Not Found"},
      {{"--path-as-is"}, "/api/devices//schemas", 404, "Not Found"},
      {{}, "/api/devices/" + sim + "/nothing", 404, "Not Found"},
      {{"-X", "POST"}, "/api/devices", 405, "Method Not Allowed"},
      {{"-X", "OPTIONS"}, "/api/devices", 405, "Method Not Allowed"},
      {{"-X", "OPTIONS"}, "/api/devices/" + sim + "/schemas", 405, "Method Not Allowed"},
      {{}, "/api/devices/%FF/schemas", 400, "invalid path encoding"},
      {{"--path-as-is"}, "/api/devices/../devices", 400, "invalid path encoding"},
      {{"-H", "Origin: http://elsewhere.example"},
       "/api/devices",
       403,
       "Cross-origin request refused"},
      {{"-H", "Host: rebound.example:" + std::to_string(port_)},
       "/api/devices",
       403,
       "Host not allowed"},
      {{"-H", "Host: 127.0.0.1:1"}, "/api/devices", 403, "Host not allowed"},
      {{"-H", "Host: localhost.example"}, "/api/devices", 403, "Host not allowed"},
  });
  // A page of the server's own origin, the listener's names with or without the port, and a body
  // to a route that reads none (it is dropped, whatever its size) are fine.
  same_list(get("/api/devices", {"-H", "Origin: http://127.0.0.1:" + std::to_string(port_)}));
  same_list(get("/api/devices", {"-H", "Host: localhost:" + std::to_string(port_)}));
  same_list(get("/api/devices", {"-H", "Host: 127.0.0.1"}));
  same_list(get("/api/devices", {"-H", "Host: LOCALHOST"}));
  same_list(get("/api/devices", {"--http1.0", "-H", "Host:"}));
  same_list(get("/api/devices", {"-X", "GET", "--data-binary", std::string(1024, 'x')}));
  same_list(get("/api/devices", {"-X", "GET", "--data-binary", std::string(1025, 'x')}));

  // HTTP/2 with prior knowledge: the same routes, replies and errors.
  const Response h2 = get("/api/devices", {"--http2-prior-knowledge"});
  EXPECT_EQ(h2.status_line, "HTTP/2 200");
  EXPECT_EQ(h2.body, list.body);
  EXPECT_EQ(h2.names(), (std::vector<std::string>{"content-type", "x-request-id"}));
  expect_error(get("/api/devices/zz/schemas", {"--http2-prior-knowledge"}), 400, "Bad device ID");
  expect_error(get("/api", {"--http2-prior-knowledge"}), 404, "Not Found");

  // Ordinary requests print nothing.
  const e2e::Outcome end = stop(pid);
  EXPECT_EQ(end.err, "");
}

// A simulator's stored logs and temperature readings, as history clients read them.
TEST_F(RestApi, HistoryOfASimulator) {
  const pid_t pid = start_service("insecure");
  const std::string sim = serial_of(get("/api/devices").body, "Simulator");
  const std::string dev = "/api/devices/" + sim;
  const std::string key = temperature_key(sim);
  ASSERT_FALSE(key.empty());
  const std::string temperatures = dev + "/topics?path=simulator%2Ftemperature&key=" + key;
  // The first log line is sent at once; readings come on every tick.
  ASSERT_TRUE(wait_until(pid, [&] {
    return count_of(get(dev + "/logs?count=5").body, "\"uuidv7\"") >= 1 &&
           count_of(get(temperatures + "&count=3").body, "\"uuidv7\"") >= 3;
  }));

  // Readings n * pi, oldest first, decoded by the stored schema.
  const Response readings = get(temperatures + "&count=3");
  ASSERT_EQ(readings.status, 200u);
  EXPECT_EQ(readings.names(), (std::vector<std::string>{"content-type", "x-request-id"}));
  const std::regex reading(
      "\\{\"uuidv7\":\"([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-"
      "[0-9a-f]{12})\",\"msg\":\\{\"temp\":([0-9.e+]+)\\}\\}");
  std::vector<double> steps;
  std::string last_id;
  for (std::sregex_iterator it(readings.body.begin(), readings.body.end(), reading), end; it != end;
       ++it) {
    EXPECT_GT((*it)[1].str(), last_id) << "oldest first";
    last_id = (*it)[1].str();
    steps.push_back(std::stod((*it)[2].str()) / 3.141592653589793);
  }
  ASSERT_EQ(steps.size(), 3u) << readings.body;
  EXPECT_NEAR(steps[1] - steps[0], 1.0, 1e-9) << readings.body;
  EXPECT_NEAR(steps[2] - steps[1], 1.0, 1e-9) << readings.body;
  EXPECT_EQ(readings.body.front(), '[');
  EXPECT_EQ(readings.body.back(), ']');

  // The newest lines, and the same lines read as the range before the newest of them.
  const Response logs = get(dev + "/logs?count=1000");
  ASSERT_EQ(logs.status, 200u);
  const std::regex log_line("\\{\"uuidv7\":\"([0-9a-f-]{36})\",\"msg\":\"[^\"]*\"\\}");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(logs.body.begin(), logs.body.end(), log_line), end; it != end;
       ++it) {
    ids.push_back((*it)[1].str());
  }
  ASSERT_FALSE(ids.empty()) << logs.body;
  const Response before = get(dev + "/logs/range?direction=Before&count=1000&uuid=" + ids.back());
  EXPECT_EQ(before.body, ids.size() > 1 ? logs.body.substr(0, logs.body.rfind(",{")) + "]" : "[]");
  const Response from = get(dev + "/logs/range?direction=After&count=1&uuid=" + ids.back());
  EXPECT_EQ(from.body, "[" + logs.body.substr(logs.body.rfind("{\"uuidv7\":")));
  EXPECT_EQ(get(dev + "/logs?count=1000", {"--http2-prior-knowledge"}).body.substr(0, 40),
            logs.body.substr(0, 40));

  expect_errors({
      {{}, dev + "/logs", 400, "unable to parse query string: missing field `count`"},
      {{},
       dev + "/logs?count=-1",
       400,
       "unable to parse query string: invalid digit found in string"},
      {{}, "/api/devices/zz/logs?count=1", 400, "Bad device ID"},
      {{}, "/api/devices/0/logs?count=1", 400, "Unknown device ID"},
      {{},
       dev + "/logs/range?count=1",
       400,
       "unable to parse query string: missing field `direction`"},
      {{},
       dev + "/logs/range?direction=after&count=1",
       400,
       "unable to parse query string: unknown variant `after`, expected `Before` or `After`"},
      {{}, dev + "/logs/range?direction=After&count=1", 400, "must provide 'uuid' or 'unix_ms_ts'"},
      {{},
       dev + "/logs/range?direction=After&count=1&unix_ms_ts=0&uuid=" + ids.back(),
       400,
       "must provide ONLY ONE of 'uuid' or 'unix_ms_ts'"},
      {{}, dev + "/topics?path=x", 400, "unable to parse query string: missing field `key`"},
      {{}, dev + "/topics?path=x&key=nothex&count=1", 400, "Invalid Key"},
      {{"-X", "POST"}, dev + "/logs?count=1", 405, "Method Not Allowed"},
      {{"-H", "Origin: http://elsewhere.example"},
       dev + "/logs?count=1",
       403,
       "Cross-origin request refused"},
  });
  EXPECT_EQ(get(dev + "/logs/range?direction=Before&count=5&unix_ms_ts=0").body, "[]");
  EXPECT_EQ(get(dev + "/topics?path=simulator/temperature&key=1&count=5").body, "[]");
  stop(pid);
}

TEST_F(RestApi, TlsWithTheServiceCaAtBothVersions) {
  const pid_t pid = start_service("tls-self-signed");
  const Response first = get("/api/devices");
  ASSERT_EQ(first.status, 200u);
  for (const char* version : {"--tlsv1.2", "--tlsv1.3"}) {
    std::vector<std::string> args{version};
    if (std::string(version) == "--tlsv1.2") {
      args.push_back("--tls-max");
      args.push_back("1.2");
    }
    const Response r = get("/api/devices", args);
    EXPECT_EQ(r.status, 200u) << version;
    EXPECT_EQ(r.body, first.body) << version;
  }
  // HTTP/2 with prior knowledge inside TLS; no protocol is offered through ALPN.
  const Response h2 = get("/api/devices", {"--http2-prior-knowledge"});
  EXPECT_EQ(h2.status_line, "HTTP/2 200");
  EXPECT_EQ(h2.body, first.body);
  EXPECT_EQ(get("/api/devices", {"--http2"}).status_line, "HTTP/1.1 200 OK");
  // A page of the server's own https origin may read; one of http may not.
  EXPECT_EQ(
      get("/api/devices", {"-H", "Origin: https://127.0.0.1:" + std::to_string(port_)}).status,
      200u);
  expect_error(get("/api/devices", {"-H", "Origin: http://127.0.0.1:" + std::to_string(port_)}),
               403, "Cross-origin request refused");
  stop(pid);
}

TEST_F(RestApi, CrossOriginModeAnswersPreflightsAndMarksHandlerReplies) {
  const pid_t pid = start_service("insecure", true);
  const Response list = get("/api/devices", {"-H", "Origin: http://elsewhere.example"});
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.names(), (std::vector<std::string>{"content-type", "Access-Control-Allow-Origin",
                                                    "x-request-id"}));
  EXPECT_EQ(list.header("Access-Control-Allow-Origin"), "*");

  for (const std::string path : {"/api/devices", "/api/devices/not-an-id/schemas"}) {
    const Response pre = get(path, {"-X", "OPTIONS", "-H", "Origin: http://elsewhere.example", "-H",
                                    "Access-Control-Request-Method: GET"});
    EXPECT_EQ(pre.status, 204u) << path;
    EXPECT_EQ(pre.body, "");
    const std::vector<std::pair<std::string, std::string>> want{
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, OPTIONS"},
        {"Access-Control-Allow-Headers",
         "Accept-Encoding, Connection, Host, Origin, Referer, Sec-Fetch-Dest, Sec-Fetch-Mode, "
         "Sec-Fetch-Site, User-Agent, Content-Type"},
        {"Access-Control-Max-Age", "86400"},
        {"x-request-id", pre.header("x-request-id")},
    };
    EXPECT_EQ(pre.headers, want) << path;
  }
  // The handlers' errors carry the header; the server's own do not.
  expect_error(get("/api/devices/zz/schemas"), 400, "Bad device ID", true);
  expect_error(get("/api/nothing"), 404, "Not Found");
  expect_error(get("/api/devices", {"-X", "POST"}), 405, "Method Not Allowed");

  // The POST endpoints: their twins answer with the POST set; a body the server refuses has no
  // header, a refusal of the handler has it.
  for (const std::string path : {"/api/devices/zz/proxy", "/api/devices/zz/publish"}) {
    const Response pre = get(path, {"-X", "OPTIONS"});
    EXPECT_EQ(pre.status, 204u) << path;
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "POST, OPTIONS") << path;
    EXPECT_EQ(pre.names().size(), 5u) << path;
  }
  expect_error(post("/api/devices/zz/publish", "{}", "text/plain"), 400, "text/plain");
  expect_error(post("/api/devices/zz/publish", R"(["p","k",1,null])"), 400, "Bad device ID", true);
  stop(pid);
}

TEST_F(RestApi, ListenFollowsTheSimulatorTemperatureOverAWebsocket) {
  const pid_t pid = start_service("insecure");
  const std::string sim = serial_of(get("/api/devices").body, "Simulator");
  const std::string key = temperature_key(sim);
  ASSERT_FALSE(key.empty());
  const std::string listen = "/api/devices/" + sim + "/listen";
  const std::string query = "?path=simulator%2Ftemperature&key=" + key;

  // Refused before any upgrade, in the order of the checks.
  const std::vector<std::string> upgrade{"-H", "Connection: Upgrade", "-H", "Upgrade: websocket"};
  const std::vector<std::string> versioned{
      "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13"};
  std::vector<std::string> full = versioned;
  full.insert(full.end(), {"-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  const auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string target;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {full, listen, 400, "unable to parse query string: missing field `path`"},
      {full, listen + "?key=1&key=2", 400, "unable to parse query string: duplicate field `key`"},
      {full, listen + "?path=a&x=1", 400, "unable to parse query string: missing field `key`"},
      {{}, listen + query, 400, "expected connection upgrade"},
      {{"-H", "Connection: keep-alive", "-H", "Upgrade: websocket"},
       listen + query,
       400,
       "expected connection upgrade"},
      {{"-H", "Connection: Upgrade", "-H", "Upgrade: h2c"},
       listen + query,
       400,
       "unexpected protocol for upgrade"},
      {upgrade, listen + query, 400, "missing or invalid websocket version"},
      {with(upgrade, {"-H", "Sec-WebSocket-Version: 8"}), listen + query, 400,
       "missing or invalid websocket version"},
      {versioned, listen + query, 400, "missing websocket key"},
      {with(full, {"-H", "Origin: http://elsewhere.example"}), listen + query, 403,
       "Cross-origin request refused"},
      {with(full, {"-X", "POST"}), listen + query, 405, "Method Not Allowed"},
      {with(full, {"--http2-prior-knowledge"}), listen + query, 400, "expected connection upgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.message);
    expect_error(get(c.target, c.args), c.status, c.message);
  }

  // Two clients of one topic: binary messages of the same frames.
  using tarnwick::api::rest::testing::WsClient;
  WsClient a(port_, listen + query);
  WsClient b(port_, listen + query);
  ASSERT_TRUE(a.is_open());
  ASSERT_TRUE(b.is_open());
  const std::regex item(R"(\{"msg":\{"temp":[-+.0-9e]+\},"seq_no":([0-9]+)\})");
  std::vector<std::vector<unsigned long>> seen(2);
  for (std::size_t i = 0; i < 2; ++i) {
    WsClient& client = i == 0 ? a : b;
    while (seen[i].size() < 4) {
      const auto msg = client.read(std::chrono::seconds(5));
      ASSERT_TRUE(msg) << "client " << i;
      EXPECT_TRUE(msg->binary);
      std::smatch s;
      ASSERT_TRUE(std::regex_match(msg->text, s, item)) << msg->text;
      seen[i].push_back(std::stoul(s[1].str()));
    }
  }
  // One of them may have subscribed a frame later; from there on they agree.
  const auto& [first, second] =
      seen[0][0] <= seen[1][0] ? std::pair{seen[0], seen[1]} : std::pair{seen[1], seen[0]};
  const auto at = std::find(first.begin(), first.end(), second[0]);
  ASSERT_NE(at, first.end()) << "the streams share no frame";
  EXPECT_GE(first.end() - at, 2);
  EXPECT_TRUE(std::equal(at, first.end(), second.begin()));
  for (std::size_t k = 1; k < first.size(); ++k) EXPECT_EQ(first[k], first[k - 1] + 1);
  EXPECT_TRUE(a.close_politely());

  // Nothing of this reaches standard error.
  const e2e::Outcome end = stop(pid);
  EXPECT_EQ(end.err, "");
}

// At the stop, a client following a topic is told that the service is going away (a close frame
// with status 1001) before its connection closes, plain or over TLS (then with close_notify).
TEST_F(RestApi, AtTheStopAListenerIsToldTheServiceIsGoingAway) {
  using tarnwick::api::rest::testing::TlsWsClient;
  using tarnwick::api::rest::testing::WsClient;
  for (const char* security : {"insecure", "tls-self-signed"}) {
    SCOPED_TRACE(security);
    const pid_t pid = start_service(security);
    const std::string sim = serial_of(get("/api/devices").body, "Simulator");
    const std::string target =
        "/api/devices/" + sim + "/listen?path=simulator%2Ftemperature&key=" + temperature_key(sim);
    std::optional<WsClient> plain;
    std::optional<TlsWsClient> tls;
    if (tls_) {
      tls.emplace(port_, target, read_all(data_dir() / "ca-cert.pem"));
    } else {
      plain.emplace(port_, target);
    }
    const auto ends_told = [&](auto& client) {
      EXPECT_TRUE(client.read(std::chrono::seconds(5))) << "the stream runs";
      stop(pid);
      EXPECT_TRUE(client.ends_within(std::chrono::seconds(5)));
      EXPECT_EQ(client.close_code(), 1001);
    };
    if (tls) {
      ends_told(*tls);
      EXPECT_TRUE(tls->told_of_close());
    } else {
      ends_told(*plain);
    }
  }
}

}  // namespace
}  // namespace rest_test

#pragma GCC diagnostic pop
