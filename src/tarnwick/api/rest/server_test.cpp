// The REST server in this process over loopback, with a real registry in a temporary folder:
// replies made from stored devices byte for byte, the connection bounds, and a new leaf and bind
// after an address change.

#include "tarnwick/api/rest/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/listener_testing.h"
#include "tarnwick/api/rest/h2.h"
#include "tarnwick/api/rest/websocket.h"
#include "tarnwick/api/rest/websocket_testing.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/state/devices.h"
#include "testkit/files.h"
#include "velloc_rpc/host_client/testing.h"

namespace tarnwick::api::rest {
namespace {

namespace fs = std::filesystem;
namespace hct = velloc_rpc::host_client::testing;
using namespace std::chrono_literals;
using config::file::Security;

// A blocking loopback client: connect, send, read what comes until the peer closes or a pause.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  void send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the peer closes (true) or the 5-second receive time-out passes (false).
  bool read_to_close(std::string& out) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string curl_body(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("curl -s --max-time 10 " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class RestServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (stop_) stop();
    for (auto& link : links_) link.client.close();
    for (auto& link : links_) hct::keep_alive(std::move(link));
  }

  void start(Security security, Bounds bounds = {}) {
    ServeOptions options;
    options.bounds = bounds;
    options.hooks = probe_.hooks();
    config::file::HttpSocket cfg;
    cfg.security = security;
    // A global listener: no Host check, and the test learns the port it was given.
    cfg.listener.form =
        config::file::Listener::Global{{boost::asio::ip::make_address("127.0.0.1"), 0}};
    stop_ = std::make_unique<rt::WaitQueue>();
    server_.emplace(rt::spawn(rt::race(stop_->wait(), serve(devices, cfg, false, options))));
    probe_.wait_bound();
    ca_file_ = dir_.path() / "ca.pem";
    std::ofstream(ca_file_) << devices->check_create_certs().cert_pem;
  }

  void stop() {
    stop_->close();
    rt::block_on(server_->join());
    stop_.reset();
  }

  void add_device(std::uint64_t serial, std::string name, DeviceInfo info, bool connected) {
    links_.push_back(hct::make_link());
    hct::Link& link = links_.back();
    rt::block_on([&]() -> rt::awaitable<void> {
      const auto id = devices->register_observed(info);
      devices->mark_connecting(*id);
      velloc_schema::schema::owned::OwnedNamedType u8{"u8", {}};
      u8.ty.kind = velloc::Kind::U8;
      velloc_rpc::host_client::SchemaReport schema;
      schema.types.clear();
      schema.types.insert(u8);
      schema.topics_out.push_back({"dev/count", COUNT_KEY, u8});
      co_await devices->mark_managed(serial, info, *id, name, schema, link.client);
      if (!connected) {
        link.client.close();
        co_await devices->mark_disconnected(serial, *id);
      }
    }());
  }

  // Sends one frame on the device's "dev/count" topic (u8 messages).
  void publish(std::size_t device, velloc_rpc::header::SeqNum seq, std::uint8_t value) {
    rt::block_on(links_[device].device.send_msg(COUNT_KEY, velloc_rpc::header::VarKeyKind::Key8,
                                                seq, value));
  }

  std::string listen_target(const std::string& devid) {
    return "/api/devices/" + devid + "/listen?path=dev/count&key=0000000000000102";
  }

  static constexpr velloc_schema::key::Key COUNT_KEY = velloc_schema::key::Key::from_u64(0x0102);

  std::string plain(const std::string& path) {
    return curl_body("http://127.0.0.1:" + std::to_string(probe_.port.load()) + path);
  }

  testkit::TempDir dir_{"rest_test"};
  std::shared_ptr<state::Devices> devices =
      state::Devices::open(dir_.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
  fs::path ca_file_;
  api::testing::ListenerProbe probe_;
  std::unique_ptr<rt::WaitQueue> stop_;
  std::optional<rt::JoinHandle<std::variant<std::monostate, std::monostate>>> server_;
  std::deque<hct::Link> links_;
};

TEST_F(RestServer, DeviceListAndSchemasFromStoredDevices) {
  start(Security::Insecure);
  EXPECT_EQ(plain("/api/devices"), "[]");
  add_device(0x10, " \tten\n", DeviceInfo{"sn", std::nullopt, std::nullopt}, false);
  add_device(0x2, "\xc2\xa0two  words ", DeviceInfo{std::nullopt, "Maker", "Thing"}, true);
  add_device(0x3, " \t ", DeviceInfo{}, true);
  EXPECT_EQ(plain("/api/devices"),
            R"([{"serial":"0000000000000002","name":"two  words","is_connected":true,)"
            R"("manufacturer":"Maker","product":"Thing"},)"
            R"({"serial":"0000000000000003","name":"","is_connected":true,)"
            R"("manufacturer":null,"product":null},)"
            R"({"serial":"0000000000000010","name":"ten","is_connected":false,)"
            R"("manufacturer":null,"product":null}])");
  const std::string want =
      R"({"types":[{"name":"u8","ty":"U8"}],"topics_in":[],)"
      R"("topics_out":[{"path":"dev/count","key":"0000000000000102","ty":{"name":"u8","ty":"U8"}}],)"
      R"("endpoints":[]})";
  // A disconnected device still has its stored report.
  EXPECT_EQ(plain("/api/devices/10/schemas"), want);
  EXPECT_EQ(plain("/api/devices/+0000000000000010/schemas"), want);
}

// HTTP/2 frames by hand: a frame header, and a request's header block in HPACK literals.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f.push_back(static_cast<char>(payload.size() >> shift));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  return f + std::string(payload);
}

std::string h2_get(std::uint32_t stream, std::string_view path, std::string_view authority) {
  std::string block;
  const std::pair<std::string_view, std::string_view> fields[] = {
      {":method", "GET"}, {":path", path}, {":scheme", "http"}, {":authority", authority}};
  for (const auto& [name, value] : fields) {
    block.push_back('\0');  // literal without indexing, new name, no Huffman coding
    block.push_back(static_cast<char>(name.size()));
    block += name;
    block.push_back(static_cast<char>(value.size()));
    block += value;
  }
  return h2_frame(1, 0x5, stream, block);  // END_STREAM | END_HEADERS
}

// The DATA payloads of each stream, from frames read until the peer closes or goes quiet.
std::map<std::uint32_t, std::string> h2_bodies(std::string_view bytes) {
  std::map<std::uint32_t, std::string> out;
  while (bytes.size() >= 9) {
    const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t len = u(0) << 16 | u(1) << 8 | u(2);
    const std::uint32_t stream = (u(5) & 0x7F) << 24 | u(6) << 16 | u(7) << 8 | u(8);
    if (bytes.size() < 9 + len) break;
    if (u(3) == 0) out[stream] += bytes.substr(9, len);
    bytes.remove_prefix(9 + len);
  }
  return out;
}

TEST_F(RestServer, Http2ServesManyRequestsOnOneConnection) {
  Bounds bounds;
  bounds.idle_timeout = 1500ms;
  start(Security::Insecure, bounds);
  add_device(0x7, "seven", DeviceInfo{}, true);
  const std::string list = plain("/api/devices");
  ASSERT_TRUE(list.starts_with("[{\"serial\":\"0000000000000007\"")) << list;
  RawClient c(probe_.port.load());
  c.send(std::string(H2_PREFACE) + h2_frame(4, 0, 0, "") + h2_get(1, "/api/devices", "x"));
  // The next requests come after the first reply was written, while the server awaited them;
  // then two at once, and one that fails.
  std::this_thread::sleep_for(200ms);
  c.send(h2_frame(4, 1, 0, "") + h2_get(3, "/api/devices", "x"));
  std::this_thread::sleep_for(200ms);
  c.send(h2_get(5, "/api/devices", "x") + h2_get(7, "/api/devices/zz/schemas", "x") +
         h2_get(9, "/api/devices", "x"));
  std::string got;
  c.read_to_close(got);  // the idle time-out ends it
  const auto bodies = h2_bodies(got);
  for (std::uint32_t s : {1u, 3u, 5u, 9u})
    EXPECT_EQ(bodies.count(s) ? bodies.at(s) : "", list) << s;
  ASSERT_TRUE(bodies.count(7));
  EXPECT_NE(bodies.at(7).find("\"message\": \"Bad device ID\""), std::string::npos);
}

TEST_F(RestServer, IdleAndOverLimitConnectionsAreClosed) {
  Bounds bounds;
  bounds.idle_timeout = 300ms;
  bounds.max_connections = 2;
  bounds.header_limit = 1024;
  start(Security::Insecure, bounds);
  {
    // A client that never sends is closed after the idle time.
    RawClient idle(probe_.port.load());
    ASSERT_TRUE(idle.connected());
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    EXPECT_TRUE(idle.read_to_close(got));
    EXPECT_EQ(got, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  {
    // A header block past the limit gets no reply; the connection is closed.
    RawClient big(probe_.port.load());
    big.send("GET /api/devices HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') +
             "\r\n\r\n");
    std::string got;
    EXPECT_TRUE(big.read_to_close(got));
    EXPECT_EQ(got, "");
  }
  std::this_thread::sleep_for(100ms);  // the closed connections give their places back
  bounds.idle_timeout = 30s;
  stop();
  start(Security::Insecure, bounds);
  RawClient a(probe_.port.load());
  RawClient b(probe_.port.load());
  std::this_thread::sleep_for(100ms);
  RawClient c(probe_.port.load());
  std::string got;
  EXPECT_TRUE(c.read_to_close(got)) << "the third connection is closed at once";
  EXPECT_EQ(got, "");
  // The first two are served.
  a.send("GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply;
  EXPECT_TRUE(a.read_to_close(reply));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n[]")) << reply;
}

TEST_F(RestServer, AddressChangeMakesANewLeafAndBindsAgain) {
  start(Security::TlsSelfSigned);
  const std::string ca = devices->check_create_certs().cert_pem;
  const auto seen = tarnsock::testing::TestClient::tls(probe_.port.load(), ca).tls_seen();
  EXPECT_EQ(seen.common_name, "Tarnwick REST API");
  EXPECT_EQ(seen.san_ips, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(seen.chain_length, 1);
  EXPECT_FALSE(seen.client_cert_asked);
  const std::string args = "--cacert " + ca_file_.string() + " https://127.0.0.1:";
  EXPECT_EQ(curl_body(args + std::to_string(probe_.port.load()) + "/api/devices"), "[]");
  probe_.change_to(
      IpSet{boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("::1")});
  auto sans = tarnsock::testing::TestClient::tls(probe_.port.load(), ca).tls_seen().san_ips;
  std::sort(sans.begin(), sans.end());
  EXPECT_EQ(sans, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(curl_body(args + std::to_string(probe_.port.load()) + "/api/devices"), "[]");
}

constexpr std::string_view HANDSHAKE =
    "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Waits until the live stream tasks number `n`; false after two seconds.
bool live_streams_become(std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (live_streams() != n && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  return live_streams() == n;
}

TEST_F(RestServer, ListenAnswersWithItsOwn101AndClosesWhenItsChecksFail) {
  Bounds bounds;
  bounds.idle_timeout = 1s;  // ends the HTTP/2 connection at the end
  start(Security::Insecure, bounds);
  add_device(0x7, "seven", DeviceInfo{}, true);
  add_device(0x10, "gone", DeviceInfo{"sn10", std::nullopt, std::nullopt}, false);
  const std::size_t before = live_streams();
  {
    RawClient c(probe_.port.load());
    c.send("GET " + listen_target("7") + " HTTP/1.1\r\nHost: x\r\n" + std::string(HANDSHAKE) +
           "\r\n");
    char buf[1024];
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string head(buf, static_cast<std::size_t>(n));
    const std::regex want(
        "HTTP/1\\.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK\\+xOo=\r\n"
        "x-request-id: "
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\r\n\r\n");
    EXPECT_TRUE(std::regex_match(head, want)) << head;
    EXPECT_TRUE(live_streams_become(before + 1));
  }
  EXPECT_TRUE(live_streams_become(before)) << "a client that goes ends its stream";

  // Checks made after the 101: the connection closes without a close frame.
  for (const std::string target : {"/api/devices/zz/listen?path=dev/count&key=102",
                                   "/api/devices/7/listen?path=dev/count&key=x",
                                   "/api/devices/8/listen?path=dev/count&key=102",
                                   "/api/devices/7/listen?path=dev/other&key=102",
                                   "/api/devices/7/listen?path=dev/count&key=103",
                                   "/api/devices/10/listen?path=dev/count&key=102"}) {
    RawClient c(probe_.port.load());
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + std::string(HANDSHAKE) + "\r\n");
    std::string got;
    EXPECT_TRUE(c.read_to_close(got)) << target;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << target << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << target << got;
  }
  EXPECT_TRUE(live_streams_become(before));

  // HTTP/2 carries no upgrade.
  RawClient h2(probe_.port.load());
  h2.send(std::string(H2_PREFACE) + h2_frame(4, 0, 0, "") + h2_get(1, listen_target("7"), "x"));
  std::string got;
  h2.read_to_close(got);
  const auto bodies = h2_bodies(got);
  ASSERT_TRUE(bodies.count(1)) << got;
  EXPECT_NE(bodies.at(1).find("\"message\": \"expected connection upgrade\""), std::string::npos);
}

TEST_F(RestServer, ListenSendsEveryFrameToEveryClientUntilItsEnd) {
  start(Security::Insecure);
  add_device(0x7, "seven", DeviceInfo{}, true);
  const std::size_t before = live_streams();
  using velloc_rpc::header::SeqNum;
  testing::WsClient a(probe_.port.load(), listen_target("7"));
  testing::WsClient b(probe_.port.load(), listen_target("+07"));
  ASSERT_TRUE(a.is_open());
  ASSERT_TRUE(b.is_open());
  // The streams subscribe after their 101: publish until both have a message.
  std::vector<std::string> got_a;
  std::vector<std::string> got_b;
  for (std::uint8_t n = 0; n < 100 && (got_a.empty() || got_b.empty()); ++n) {
    publish(0, SeqNum::seq1(n), n);
    for (auto [client, got] : {std::pair{&a, &got_a}, std::pair{&b, &got_b}}) {
      if (auto m = client->read(50ms)) {
        EXPECT_TRUE(m->binary);
        got->push_back(m->text);
      }
    }
  }
  ASSERT_FALSE(got_a.empty());
  ASSERT_FALSE(got_b.empty());
  // Both are subscribed now: what is left of the first round is dropped, then both get the same.
  for (testing::WsClient* client : {&a, &b}) {
    while (client->read(200ms)) {
    }
  }
  // Each sequence width reads as its value.
  const std::vector<std::pair<SeqNum, std::uint8_t>> frames{
      {SeqNum::seq1(255), 1}, {SeqNum::seq2(65535), 2}, {SeqNum::seq4(4294967295u), 3}};
  for (const auto& [seq, value] : frames) publish(0, seq, value);
  const std::vector<std::string> want{R"({"msg":1,"seq_no":255})", R"({"msg":2,"seq_no":65535})",
                                      R"({"msg":3,"seq_no":4294967295})"};
  for (testing::WsClient* client : {&a, &b}) {
    std::vector<std::string> items;
    while (items.size() < want.size()) {
      auto m = client->read(2s);
      if (!m) break;
      EXPECT_TRUE(m->binary);
      items.push_back(m->text);
    }
    EXPECT_EQ(items, want);
  }
  EXPECT_EQ(live_streams(), before + 2);

  // A close frame is answered, and the stream ends.
  EXPECT_TRUE(a.close_politely());
  EXPECT_TRUE(live_streams_become(before + 1));
  // A frame that does not decode ends the stream: nothing after it is sent.
  rt::block_on(links_[0].device.send(velloc_rpc::host_client::RpcFrame{
      {velloc_rpc::header::VarKey(COUNT_KEY), SeqNum::seq1(9)}, {}}));
  publish(0, SeqNum::seq1(10), 10);
  EXPECT_TRUE(b.ends_within(1s));
  EXPECT_TRUE(live_streams_become(before));

  // A device that goes ends its streams after the frames already held.
  testing::WsClient c(probe_.port.load(), listen_target("7"));
  ASSERT_TRUE(c.is_open());
  std::optional<testing::WsClient::Message> first;
  for (std::uint8_t n = 0; n < 100 && !first; ++n) {
    publish(0, SeqNum::seq1(n), n);
    first = c.read(50ms);
  }
  ASSERT_TRUE(first);
  publish(0, SeqNum::seq1(200), 200);
  links_[0].client.close();
  EXPECT_TRUE(c.ends_within(2s));
  EXPECT_TRUE(live_streams_become(before));
}

TEST_F(RestServer, ListenStreamsAreBoundedAndADroppedClientGivesItsPlaceBack) {
  Bounds bounds;
  bounds.max_listen_streams = 1;
  start(Security::Insecure, bounds);
  add_device(0x7, "seven", DeviceInfo{}, true);
  const std::size_t before = live_streams();
  auto a = std::make_unique<testing::WsClient>(probe_.port.load(), listen_target("7"));
  ASSERT_TRUE(a->is_open());
  ASSERT_TRUE(live_streams_become(before + 1));
  {
    RawClient c(probe_.port.load());
    c.send("GET " + listen_target("7") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           std::string(HANDSHAKE) + "\r\n");
    std::string got;
    EXPECT_TRUE(c.read_to_close(got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
    EXPECT_NE(got.find("\"message\": \"Too many open topic streams\""), std::string::npos) << got;
  }
  // Gone without a close frame: noticed by the stream's read, not by a later write.
  const auto t0 = std::chrono::steady_clock::now();
  a->drop();
  EXPECT_TRUE(live_streams_become(before));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  a.reset();
  testing::WsClient b(probe_.port.load(), listen_target("7"));
  EXPECT_TRUE(b.is_open()) << "the place is free again: " << b.failure();
}

TEST_F(RestServer, ListenOverTls) {
  start(Security::TlsSelfSigned);
  add_device(0x7, "seven", DeviceInfo{}, true);
  const std::size_t before = live_streams();
  testing::TlsWsClient c(probe_.port.load(), listen_target("7"),
                         devices->check_create_certs().cert_pem);
  ASSERT_TRUE(c.is_open());
  std::optional<testing::TlsWsClient::Message> m;
  for (std::uint8_t n = 0; n < 100 && !m; ++n) {
    publish(0, velloc_rpc::header::SeqNum::seq1(n), n);
    m = c.read(50ms);
  }
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_TRUE(m->text.starts_with(R"({"msg":)")) << m->text;
  EXPECT_TRUE(c.close_politely());
  EXPECT_TRUE(live_streams_become(before));
}

}  // namespace
}  // namespace tarnwick::api::rest
