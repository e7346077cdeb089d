// The REST API of a headless service with a simulator and an interface tester, reached as scripts
// and browsers reach it: curl over loopback, plain, TLS (trusting only ca-cert.pem) and HTTP/2
// with prior knowledge; statuses, headers in order and bodies byte for byte.

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "operator.h"
#include "tarnwick/api/rest/websocket_testing.h"

namespace {

namespace fs = std::filesystem;
using testkit::read_all;

struct Response {
  std::string status_line;
  unsigned status = 0;
  // As sent, without content-length and connection.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// curl -i with the given arguments; the reply split into its parts.
Response curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s -S -i --max-time 20";
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  Response r;
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.body = out.substr(end + 4);
  std::string head = out.substr(0, end);
  std::size_t at = head.find("\r\n");
  r.status_line = head.substr(0, at);
  while (r.status_line.ends_with(' ')) r.status_line.pop_back();
  const std::size_t sp = r.status_line.find(' ');
  if (sp != std::string::npos) r.status = std::stoul(r.status_line.substr(sp + 1, 3));
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next - (at + 2));
    at = next;
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // What the protocol layer sends of itself.
    if (strcasecmp(name.c_str(), "content-length") == 0) continue;
    if (strcasecmp(name.c_str(), "connection") == 0) continue;
    r.headers.emplace_back(name, line.substr(colon + 2));
  }
  return r;
}

std::string error_body(const std::string& id, const std::string& message) {
  return "{\n  \"request_id\": \"" + id + "\",\n  \"message\": \"" + message + "\"\n}";
}

class RestApi : public e2e::Operator {
 protected:
  // Starts the service with the REST API in `security`, and waits until both devices are listed
  // as connected.
  pid_t start_service(const char* security, bool decors = false) {
    port_ = free_port();
    tls_ = std::string(security) == "tls-self-signed";
    std::string config = free_ports_config() + "[apis.http]\nsecurity = \"" + security +
                         "\"\nlistener.local-only = { port = " + std::to_string(port_) + " }\n";
    if (decors) config += "[experimental]\nunsafe-inhibit-cors = true\n";
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    testkit::write_file(default_file(), config);
    const pid_t pid = start({"--headless", "--simulator-devices", "1", "--interface-testers", "1"},
                            {{"NO_COLOR", "1"}});
    const bool up = wait_until(pid, [&] {
      const Response r = get("/api/devices");
      return r.status == 200 && count_of(r.body, "\"is_connected\":true") == 2;
    });
    EXPECT_TRUE(up) << read_all(out_file()) << read_all(err_file());
    return pid;
  }

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  Response get(const std::string& path, std::vector<std::string> args = {}) {
    if (tls_) {
      args.push_back("--cacert");
      args.push_back((data_dir() / "ca-cert.pem").string());
    }
    args.push_back(url(path));
    return curl(args);
  }

  // The serial text of the device listed with this manufacturer.
  std::string serial_of(const std::string& body, const std::string& manufacturer) {
    const std::regex entry("\\{\"serial\":\"([0-9A-F]{16})\",[^}]*\"manufacturer\":\"" +
                           manufacturer + "\"");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(body, m, entry)) << body;
    return m.size() > 1 ? m[1].str() : "";
  }

  void expect_error(const Response& r, unsigned status, const std::string& message,
                    bool cross_origin = false) {
    EXPECT_EQ(r.status, status) << r.status_line << r.body;
    const std::string id = r.header("x-request-id");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(r.body, error_body(id, message));
    std::vector<std::string> want{"content-type", "x-request-id"};
    if (cross_origin) want.insert(want.begin(), "Access-Control-Allow-Origin");
    EXPECT_EQ(r.names(), want) << message;
    EXPECT_EQ(r.header("content-type"), "application/json");
  }

  std::uint16_t port_ = 0;
  bool tls_ = false;
};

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
  struct Case {
    std::vector<std::string> args;
    std::string path;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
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
       "Cross-origin request refused"},
      {{"-H", "Host: 127.0.0.1:1"}, "/api/devices", 403, "Cross-origin request refused"},
      {{"-X", "GET", "--data-binary", std::string(1025, 'x')},
       "/api/devices",
       400,
       "request body exceeded maximum size of 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expect_error(get(c.path, c.args), c.status, c.message);
  }
  // A page of the server's own origin, and a body at the limit, are fine.
  same_list(get("/api/devices", {"-H", "Origin: http://127.0.0.1:" + std::to_string(port_)}));
  same_list(get("/api/devices", {"-H", "Host: localhost:" + std::to_string(port_)}));
  same_list(get("/api/devices", {"-X", "GET", "--data-binary", std::string(1024, 'x')}));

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
  stop(pid);
}

TEST_F(RestApi, ListenFollowsTheSimulatorTemperatureOverAWebsocket) {
  const pid_t pid = start_service("insecure");
  const std::string sim = serial_of(get("/api/devices").body, "Simulator");
  const std::string schemas = get("/api/devices/" + sim + "/schemas").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      schemas, m, std::regex("\"path\":\"simulator/temperature\",\"key\":\"([0-9A-F]{16})\"")))
      << schemas;
  const std::string listen = "/api/devices/" + sim + "/listen";
  const std::string query = "?path=simulator%2Ftemperature&key=" + m[1].str();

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

}  // namespace
