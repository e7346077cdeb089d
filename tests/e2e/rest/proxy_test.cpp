// Proxy and publish through the REST API of a running service: every kind of value the interface
// tester takes, JSON in and JSON out; the refusals in the order the checks run; the body reader
// in front of them; and the history the exchanges leave.

// GCC 12 warns about std::function members inside std::regex that it cannot see initialised
// (at -O1 with the sanitizers): a known false positive of the library's regex code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "icd/rest.h"
#include "rest/rest_fixture.h"
#include "tarnwick/state/devices.h"

namespace proxy_test {
namespace {

using namespace e2e::rest;
using nlohmann::json;

struct Keys {
  std::string req;
  std::string resp;
};

class RestProxy : public RestApi {
 protected:
  void SetUp() override {
    RestApi::SetUp();
    pid_ = start_service("insecure");
    const Response list = get("/api/devices");
    sim_ = serial_of(list.body, "Simulator");
    tester_ = serial_of(list.body, "InterfaceTester");
    const Response schemas = get("/api/devices/" + tester_ + "/schemas");
    ASSERT_EQ(schemas.status, 200u);
    // The endpoints of both devices by path; where both have one, the keys are the same.
    const auto add_endpoints = [&](const json& report) {
      for (const json& e : report.at("endpoints")) {
        endpoints_.emplace(
            e.at("path").get<std::string>(),
            Keys{e.at("req_key").get<std::string>(), e.at("resp_key").get<std::string>()});
      }
    };
    add_endpoints(json::parse(schemas.body));
    ASSERT_TRUE(endpoints_.contains("simulator/invert"));
    const Response sim_schemas = get("/api/devices/" + sim_ + "/schemas");
    const json sim_report = json::parse(sim_schemas.body);
    add_endpoints(sim_report);
    ASSERT_TRUE(endpoints_.contains("simulator/status_led/set"));
    for (const json& t : sim_report.at("topics_out")) {
      sim_topics_out_[t.at("path").get<std::string>()] = t.at("key").get<std::string>();
    }
  }
  void TearDown() override {
    if (pid_ > 0) stop(pid_);
  }

  json proxy_body(const std::string& path, const json& body, std::uint32_t seq_no = 1) {
    const Keys& k = endpoints_.at(path);
    return json{{"path", path},
                {"req_key", k.req},
                {"resp_key", k.resp},
                {"seq_no", seq_no},
                {"body", body}};
  }
  Response proxy(const std::string& devid, const json& request,
                 std::vector<std::string> args = {}) {
    return post("/api/devices/" + devid + "/proxy", request.dump(), "application/json",
                std::move(args));
  }

  pid_t pid_ = -1;
  std::string sim_;
  std::string tester_;
  std::map<std::string, Keys> endpoints_;
  std::map<std::string, std::string> sim_topics_out_;
};

TEST_F(RestProxy, EveryInterfaceTesterKindRoundTrips) {
  struct Case {
    std::string path;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"velloc-rpc/ping", "42", "42"},
      {"simulator/invert", "true", "false"},
      {"simulator/convert/u8i8", "200", "-56"},
      {"simulator/convert/u16i16", "65535", "-1"},
      {"simulator/convert/u32i32", "4294967295", "-1"},
      {"simulator/convert/u64i64", "18446744073709551615", "-1"},
      {"simulator/convert/u128i128", "9223372036854775807", "9223372036854775807"},
      {"simulator/convert/i8u8", "-1", "255"},
      {"simulator/convert/i16u16", "-2", "65534"},
      {"simulator/convert/i32u32", "-1", "4294967295"},
      {"simulator/convert/i64u64", "-1", "18446744073709551615"},
      {"simulator/convert/i128u128", "7", "7"},
      {"simulator/sine/f32", "0", "0.0"},
      {"simulator/sine/f64", "0", "1.0"},
      {"simulator/convert/lowercase", "\"HeLLo \xc3\x84\xc3\x96\"", "\"hello \xc3\xa4\xc3\xb6\""},
      {"simulator/convert/optstrnum", "\"1.5\"", "1.5"},
      {"simulator/convert/optstrnum", "null", "null"},
      {"simulator/convert/optstrnum", "\"x\"", "null"},
      {"simulator/echo/unit", "null", "null"},
      {"simulator/echo/unitstruct", "{\"ignored\":1}", "null"},
      {"simulator/sine/nt", "0", "0.0"},
      {"simulator/convert/seqstrnum", "[\"1\",\"x\",\"2.5\"]", "[1.0,2.5]"},
      {"simulator/echo/onetup", "2.5", "2.5"},
      {"simulator/echo/twotup", "[true,\"a\"]", "[true,\"a\"]"},
      {"simulator/echo/threetup", "[-1,2,-3]", "[-1,2,-3]"},
      {"simulator/echo/onetupstruct", "1.25", "1.25"},
      {"simulator/echo/twotupstruct", "[false,\"b\"]", "[false,\"b\"]"},
      {"simulator/echo/threetupstruct", "[1,2,3]", "[1,2,3]"},
      {"simulator/convert/mapstrnum", "{\"b\":100,\"a\":1.5}", "{\"a\":\"1.5\",\"b\":\"100\"}"},
      {"simulator/convert/structutoi",
       "{\"e\":1,\"d\":18446744073709551615,\"c\":4294967295,\"b\":65535,\"a\":255}",
       "{\"a\":-1,\"b\":-1,\"c\":-1,\"d\":-1,\"e\":1}"},
      {"simulator/math/struct",
       "{\"in_left\":{\"a\":250,\"b\":1,\"c\":2,\"d\":3,\"e\":5},"
       "\"in_right\":{\"a\":10,\"b\":2,\"c\":1,\"d\":3,\"e\":4}}",
       "{\"add_saturating\":{\"a\":255,\"b\":3,\"c\":3,\"d\":6,\"e\":9},"
       "\"add_wrapping\":{\"a\":4,\"b\":3,\"c\":3,\"d\":6,\"e\":9},"
       "\"any_add_outrange\":true,\"any_sub_outrange\":true,"
       "\"sub_saturating\":{\"a\":240,\"b\":0,\"c\":1,\"d\":0,\"e\":1},"
       "\"sub_wrapping\":{\"a\":240,\"b\":65535,\"c\":1,\"d\":0,\"e\":1}}"},
      {"simulator/echo/enum", "\"UnitVariant\"", "\"UnitVariant\""},
      {"simulator/echo/enum", "{\"NewtypeVariant\":0}", "{\"NewtypeVariant\":0.0}"},
      {"simulator/echo/enum", "{\"TupleVariant\":[1,true,\"abc\"]}",
       "{\"TupleVariant\":[254,false,\"ABC\"]}"},
      {"simulator/echo/enum", "{\"StructVariant\":{\"beta\":false,\"alpha\":0}}",
       "{\"StructVariant\":{\"alpha\":255,\"beta\":true}}"},
  };
  std::uint32_t seq_no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.in);
    ASSERT_TRUE(endpoints_.contains(c.path));
    // Sequence numbers of every width.
    seq_no = seq_no * 7 + 250;
    const Response r = proxy(tester_, proxy_body(c.path, json::parse(c.in), seq_no));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.names(), (std::vector<std::string>{"content-type", "x-request-id"}));
    EXPECT_EQ(r.body, "{\"resp_key\":\"" + endpoints_.at(c.path).resp +
                          "\",\"seq_no\":" + std::to_string(seq_no) + ",\"body\":" + c.out + "}");
  }
  // The unique id endpoint answers the serial the device list shows.
  const Response id = proxy(tester_, proxy_body("tarnwick/unique_id/get", nullptr));
  ASSERT_EQ(id.status, 200u) << id.body;
  EXPECT_EQ(json::parse(id.body).at("body").get<std::uint64_t>(),
            std::stoull(tester_, nullptr, 16));
}

TEST_F(RestProxy, RefusalsInTheOrderTheChecksRun) {
  const std::string ep = "simulator/invert";
  const Keys k = endpoints_.at(ep);
  auto with = [&](const char* member, json value) {
    json b = proxy_body(ep, true);
    b[member] = std::move(value);
    return b;
  };
  // A value the device answers with but that JSON numbers can't hold.
  const std::string wide = "simulator/convert/u128i128";
  struct Case {
    std::string devid;
    json body;
    std::string message;
  };
  const Case cases[] = {
      {"zz", with("req_key", "nokey"), "Bad device ID"},
      {tester_, with("req_key", "0x12"), "Bad request key"},
      {tester_, with("resp_key", "12345678901234567"), "Bad response key"},
      {"0", with("path", "nothing"), "Unknown device ID"},
      {tester_, with("path", "nothing"), "Endpoint not found"},
      {tester_, with("resp_key", k.req == k.resp ? "0" : k.req), "Endpoint not found"},
      {sim_, proxy_body(ep, true), "Endpoint not found"},
      {tester_, with("body", 1), "Malformed request body"},
      {tester_, proxy_body("simulator/convert/u8i8", 256), "Malformed request body"},
      {tester_, proxy_body(wide, json::parse("18446744073709551615")), "Malformed response"},
      {tester_, proxy_body("simulator/convert/i128u128", -1), "Malformed response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.body.dump());
    expect_error(proxy(c.devid, c.body), 400, c.message);
  }
  // Key texts in any form the key reader takes; the reply names the key in its 16-digit form.
  json lower = proxy_body(ep, false, 9);
  std::string resp = k.resp;
  for (char& ch : resp) ch = static_cast<char>(std::tolower(ch));
  lower["resp_key"] = "+" + resp;
  const Response r = proxy(tester_, lower);
  EXPECT_EQ(r.body, "{\"resp_key\":\"" + k.resp + "\",\"seq_no\":9,\"body\":true}");

  // Publish: neither device takes messages.
  const std::string temperature = sim_topics_out_.at("simulator/temperature");
  const auto publish = [&](const std::string& devid, json body) {
    return post("/api/devices/" + devid + "/publish", body.dump());
  };
  const json message{
      {"path", "simulator/temperature"}, {"topic_key", temperature}, {"seq_no", 1}, {"body", 20.5}};
  auto pub_with = [&](const char* member, json value) {
    json b = message;
    b[member] = std::move(value);
    return b;
  };
  const Case publishes[] = {
      {"-1", pub_with("topic_key", "x"), "Bad device ID"},
      {sim_, pub_with("topic_key", "x"), "Bad request key"},
      {"0", pub_with("topic_key", "0"), "Unknown device ID"},
      {sim_, message, "Endpoint not found"},
      {tester_, message, "Endpoint not found"},
  };
  for (const Case& c : publishes) {
    SCOPED_TRACE(c.message + " " + c.body.dump());
    expect_error(publish(c.devid, c.body), 400, c.message);
  }

  // Once the device has gone, a request that passes every other check finds no connection.
  proxy(tester_, proxy_body("simulator/bootloader/reset", nullptr));
  EXPECT_TRUE(wait_until(
      pid_, [&] { return count_of(get("/api/devices").body, "\"is_connected\":true") == 1; }));
  expect_error(proxy(tester_, proxy_body(ep, true)), 400, "Connection not found");
  expect_error(proxy(tester_, with("body", 1)), 400, "Malformed request body");
  expect_error(proxy(tester_, with("path", "x")), 400, "Endpoint not found");
}

TEST_F(RestProxy, BodiesAreReadBeforeTheHandler) {
  const json valid = proxy_body("simulator/invert", true, 5);
  const std::string ok = "{\"resp_key\":\"" + endpoints_.at("simulator/invert").resp +
                         "\",\"seq_no\":5,\"body\":false}";
  const std::string path = "/api/devices/" + tester_ + "/proxy";
  std::string at_limit = valid.dump();
  at_limit.resize(1024, ' ');  // text after the record is not looked at
  for (const std::vector<std::string>& protocol :
       {std::vector<std::string>{}, std::vector<std::string>{"--http2-prior-knowledge"}}) {
    SCOPED_TRACE(protocol.empty() ? "HTTP/1.1" : "HTTP/2");
    EXPECT_EQ(post(path, at_limit, "application/json", protocol).body, ok);
    EXPECT_EQ(post(path, valid.dump(), "", protocol).body, ok);
    EXPECT_EQ(post(path, valid.dump(), "Application/JSON; charset=utf-8", protocol).body, ok);
    EXPECT_EQ(post(path, valid.dump() + " xyz", "application/json", protocol).body, ok);
    struct Case {
      std::string devid;
      std::string body;
      std::string content_type;
      std::string message;
    };
    const Case cases[] = {
        {tester_, at_limit + " ", "application/json",
         "request body exceeded maximum size of 1024 bytes"},
        {tester_, std::string(2000, 'x'), "text/plain",
         "request body exceeded maximum size of 1024 bytes"},
        {tester_, valid.dump(), "text/plain", "text/plain"},
        {tester_, valid.dump(), "TEXT/Plain; x=1", "text/plain"},
        {tester_, "a=1", "application/x-www-form-urlencoded",
         "expected content type \\\"application/json\\\", got "
         "\\\"application/x-www-form-urlencoded\\\""},
        // A bad body is answered before the device id is looked at.
        {"zz", "[\"a\",\"b\",\"c\"]", "application/json",
         "unable to parse JSON body: invalid length 3, expected struct ProxyRequest with 5 "
         "elements at line 1 column 13"},
        {"zz", "{\"path\":\"a\"}", "application/json",
         "unable to parse JSON body: missing field `req_key` at line 1 column 12"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      expect_error(post("/api/devices/" + c.devid + "/proxy", c.body, c.content_type, protocol),
                   400, c.message);
    }
    const Response pub = post("/api/devices/zz/publish", "{}", "application/json", protocol);
    expect_error(pub, 400, "unable to parse JSON body: missing field `path` at line 1 column 2");
  }
}

TEST_F(RestProxy, HistoryHoldsTheRequestThenTheReplyUnderOnePair) {
  const std::string ep = "simulator/convert/lowercase";
  ASSERT_EQ(proxy(tester_, proxy_body(ep, "ABC", 300)).status, 200u);
  ASSERT_EQ(proxy(tester_, proxy_body(ep, "DEF", 70000)).status, 200u);
  expect_error(proxy(tester_, proxy_body(ep, 1, 3)), 400, "Malformed request body");
  stop(pid_);
  pid_ = -1;
  auto devices = tarnwick::state::Devices::open(data_dir() / "db", {}, {});
  const auto rows = devices->most_recent_history(
      devices->tables().endpoints,
      tarnwick::state::Serial64::from_u64(std::stoull(tester_, nullptr, 16)), 100);
  ASSERT_EQ(rows.size(), 4u);
  std::map<velloc::Uuid, std::vector<std::pair<tarnwick::state::EndpointKey, std::string>>> pairs;
  for (const auto& [key, body] : rows) {
    EXPECT_EQ(key.path, ep);
    pairs[key.pair_id].emplace_back(key, std::string(body.begin(), body.end()));
  }
  ASSERT_EQ(pairs.size(), 2u);
  const Keys& k = endpoints_.at(ep);
  for (auto& [pair, exchange] : pairs) {
    ASSERT_EQ(exchange.size(), 2u);
    // Within one pair the request's record id is the older one.
    std::sort(exchange.begin(), exchange.end(),
              [](const auto& a, const auto& b) { return a.first.msg_id < b.first.msg_id; });
    const auto& [request, request_body] = exchange[0];
    const auto& [reply, reply_body] = exchange[1];
    EXPECT_EQ(tarnwick_api_icd::rest::foreign::Key::from(request.key).text, k.req);
    EXPECT_EQ(tarnwick_api_icd::rest::foreign::Key::from(reply.key).text, k.resp);
    EXPECT_EQ(request.seq_no, reply.seq_no);
    const bool first = request.seq_no == 300;
    EXPECT_TRUE(first || request.seq_no == 70000);
    EXPECT_EQ(request_body, first ? "\x03"
                                    "ABC"
                                  : "\x03"
                                    "DEF");
    EXPECT_EQ(reply_body, first ? "\x03"
                                  "abc"
                                : "\x03"
                                  "def");
  }
}

// Sends `request` on a new connection and reads until the service closes it (or 20 s pass).
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  }
  ::close(fd);
  return got;
}

// A status-LED set hidden in the body of a request whose transfer coding does not end in chunked
// is never run: the request is refused whole, and the connection ends.
TEST_F(RestProxy, ARequestHiddenInTheBodyOfAnotherNeverRuns) {
  const auto led = [&] {
    return json::parse(proxy(sim_, proxy_body("simulator/status_led/get", nullptr)).body)
        .at("body");
  };
  const json before = led();
  const json nines{{"r", 9}, {"g", 9}, {"b", 9}};
  ASSERT_NE(before, nines);
  const std::string set = proxy_body("simulator/status_led/set", nines, 2).dump();
  const std::string head = "POST /api/devices/" + sim_ +
                           "/proxy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string hidden = head +
                             "Content-Type: application/json\r\nConnection: close\r\n"
                             "Content-Length: " +
                             std::to_string(set.size()) + "\r\n\r\n" + set;
  for (const char* coding :
       {"gzip", "identity", "xchunked", "chunked, identity", "chunked, chunked"}) {
    SCOPED_TRACE(coding);
    const std::string got =
        raw_exchange(port_, head + "Transfer-Encoding: " + coding + "\r\n\r\n" + hidden);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_EQ(count_of(got, "HTTP/1.1"), 1) << got;
  }
  EXPECT_EQ(led(), before);
  // Sent as a request of its own, it runs.
  EXPECT_TRUE(raw_exchange(port_, hidden).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(led(), nines);
}

}  // namespace
}  // namespace proxy_test

#pragma GCC diagnostic pop
