// The REST server in this process over loopback, with a real registry in a temporary folder:
// replies made from stored devices byte for byte, the connection bounds, and a new leaf and bind
// after an address change.

#include "tarnwick/api/rest/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <span>
#include <thread>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/listener_testing.h"
#include "tarnwick/api/proxy_seq.h"
#include "tarnwick/api/rest/h2.h"
#include "tarnwick/api/rest/history.h"
#include "tarnwick/api/rest/instance.h"
#include "tarnwick/api/rest/websocket.h"
#include "tarnwick/api/rest/websocket_testing.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/log_entry.h"
#include "tarnwick/state/devices.h"
#include "testkit/files.h"
#include "testkit/sockets.h"
#include "velloc_rpc/host_client/testing.h"

namespace tarnwick::api::rest {
namespace {

namespace fs = std::filesystem;
namespace hct = velloc_rpc::host_client::testing;
using namespace std::chrono_literals;
using config::file::Security;

// A blocking loopback client: connect, send, read what comes until the peer closes or a pause;
// plain, or TLS (trusting any certificate: these tests look at what goes over the connection).
class RawClient {
 public:
  // With `small_window`, what the client leaves unread soon fills its connection
  // (testkit::shrink_window); with `receive_buffer`, only its receive buffer is that small (the
  // server's kernel then takes megabytes that the client has yet to read).
  explicit RawClient(std::uint16_t port, bool small_window = false, bool tls = false,
                     int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (small_window) testkit::shrink_window(fd_);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (tls && connected_) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~RawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  void send(std::string_view s) {
    if (ssl_ == nullptr) {
      (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      return;
    }
    for (std::size_t done = 0; done < s.size();) {
      const int n = SSL_write(ssl_, s.data() + done, static_cast<int>(s.size() - done));
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Ends the sending side only (TLS: with close_notify); what the server sends can still be read.
  void shutdown_write() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  // One read as recv(2) has it: 0 when the peer has closed, -1 on a failure or the time-out.
  ssize_t recv_some(char* buf, std::size_t size) {
    if (ssl_ == nullptr) return ::recv(fd_, buf, size, 0);
    const int n = SSL_read(ssl_, buf, static_cast<int>(size));
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    ERR_clear_error();
    // Closed with its close_notify, or without: told_of_close() tells them apart.
    return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL ? 0 : -1;
  }
  // Under TLS, the server closed with its close_notify (not cutting the connection).
  bool told_of_close() const {
    return ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
  // Reads until the peer closes (true) or the 5-second receive time-out passes (false).
  bool read_to_close(std::string& out) {
    char buf[4096];
    for (;;) {
      const ssize_t n = recv_some(buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Appends what arrives within `limit`; false when nothing came or the peer closed.
  bool read_some(std::string& out, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    const bool buffered = ssl_ != nullptr && SSL_pending(ssl_) > 0;
    if (!buffered && ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = recv_some(buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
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

// Tries `done` until it holds, for up to two seconds.
bool becomes_true(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class RestServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (stop_) stop();
    // Only once nothing of the server traces any more.
    capture_.reset();
    for (auto& link : links_) link.client.close();
    for (auto& link : links_) hct::keep_alive(std::move(link));
  }

  void start(Security security, Bounds bounds = {}, bool decors = false) {
    ServeOptions options;
    options.bounds = bounds;
    options.hooks = probe_.hooks();
    if (pause_) options.hooks.pause = pause_;
    options.on_start = [this](std::shared_ptr<const Instance> instance) {
      server_state_ = std::move(instance);
    };
    config::file::HttpSocket cfg;
    cfg.security = security;
    // A global listener: no Host check, and the test learns the port it was given.
    cfg.listener.form =
        config::file::Listener::Global{{boost::asio::ip::make_address("127.0.0.1"), 0}};
    stop_ = std::make_unique<rt::WaitQueue>();
    server_.emplace(rt::spawn(rt::race(stop_->wait(), serve(devices, cfg, decors, options))));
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
      const auto id = co_await devices->register_observed(info);
      co_await devices->mark_connecting(*id);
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

  // A device whose link the test drives, with this stored report; its link and its client's
  // outgoing queue hold `depth` frames each.
  hct::Link& add_scripted(std::uint64_t serial, velloc_rpc::host_client::SchemaReport schema,
                          bool connected = true, std::size_t depth = 64) {
    links_.push_back(hct::make_link(true, depth, depth));
    hct::Link& link = links_.back();
    rt::block_on([&]() -> rt::awaitable<void> {
      // Each device is observed under a USB serial number of its own.
      const DeviceInfo info{std::to_string(serial), std::nullopt, std::nullopt};
      const auto id = co_await devices->register_observed(info);
      co_await devices->mark_connecting(*id);
      co_await devices->mark_managed(serial, info, *id, "scripted", schema, link.client);
      if (!connected) {
        link.client.close();
        co_await devices->mark_disconnected(serial, *id);
      }
    }());
    return link;
  }

  // POSTs a JSON body in the background; the reply's status line code and body.
  std::future<std::pair<int, std::string>> post(const std::string& path, const std::string& json) {
    const std::string args =
        "-X POST -H 'Content-Type: application/json' --data-binary '" + json +
        "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(probe_.port.load()) + path;
    return std::async(std::launch::async, [args] {
      std::string out = curl_body(args);
      const std::size_t nl = out.rfind('\n');
      if (nl == std::string::npos) return std::pair{0, out};
      return std::pair{std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
    });
  }

  testkit::TempDir dir_{"rest_test"};
  std::shared_ptr<state::Devices> devices =
      state::Devices::open(dir_.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
  fs::path ca_file_;
  api::testing::ListenerProbe probe_;
  std::unique_ptr<rt::WaitQueue> stop_;
  std::optional<rt::JoinHandle<std::variant<std::monostate, std::monostate>>> server_;
  // What the running server holds (its budgets), from its start.
  std::shared_ptr<const Instance> server_state_;
  std::deque<hct::Link> links_;
  // The server's trace events, for a test that made it before starting the server.
  std::optional<hct::LogCapture> capture_;
  // For the next start: the pause before a re-bind (the probe's skips it).
  std::function<rt::awaitable<void>(std::chrono::milliseconds)> pause_;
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

using H2Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// A HEADERS frame (END_HEADERS, and END_STREAM when the request has no body).
std::string h2_headers(std::uint32_t stream, const H2Fields& fields, bool end_stream) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back('\0');  // literal without indexing, new name, no Huffman coding
    block.push_back(static_cast<char>(name.size()));
    block += name;
    block.push_back(static_cast<char>(value.size()));
    block += value;
  }
  return h2_frame(1, end_stream ? 0x5 : 0x4, stream, block);
}

std::string h2_get(std::uint32_t stream, std::string_view path, std::string_view authority) {
  return h2_headers(
      stream, {{":method", "GET"}, {":path", path}, {":scheme", "http"}, {":authority", authority}},
      true);
}

struct H2Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

// The whole frames at the front of `bytes`, taken off it; a partial frame stays.
std::vector<H2Frame> take_h2_frames(std::string& bytes) {
  std::vector<H2Frame> out;
  std::size_t at = 0;
  const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  while (bytes.size() - at >= 9) {
    const std::size_t len = u(0) << 16 | u(1) << 8 | u(2);
    if (bytes.size() - at < 9 + len) break;
    out.push_back({u(3), u(4),
                   static_cast<std::uint32_t>((u(5) & 0x7F) << 24 | u(6) << 16 | u(7) << 8 | u(8)),
                   bytes.substr(at + 9, len)});
    at += 9 + len;
  }
  bytes.erase(0, at);
  return out;
}

// The DATA payloads of each stream, from frames read until the peer closes or goes quiet.
std::map<std::uint32_t, std::string> h2_bodies(std::string bytes) {
  std::map<std::uint32_t, std::string> out;
  for (const H2Frame& f : take_h2_frames(bytes)) {
    if (f.type == 0) out[f.stream] += f.payload;
  }
  return out;
}

std::uint32_t be32(std::string_view b) {
  const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(std::uint8_t(b[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The server's side of one HTTP/2 connection as frames: how each stream ended, and the settings.
class H2Peer {
 public:
  explicit H2Peer(RawClient& c) : c_(c) {}

  // Reads until `done` holds; false when the connection ends or goes quiet first. With a pause, a
  // slow reader: at most 4 KiB a read, and the pause after each.
  bool read_until(const std::function<bool()>& done,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    char buf[4096];
    while (!done()) {
      const ssize_t n = c_.recv_some(buf, sizeof buf);
      if (n <= 0) {
        reset_ = n < 0 && errno == ECONNRESET;
        closed_ = n == 0 || reset_;
        return false;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
      for (H2Frame& f : take_h2_frames(pending_)) note(std::move(f));
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return true;
  }

  // Per stream: "200 <body>" for a whole reply, "reset <code>" for a stream reset.
  const std::map<std::uint32_t, std::string>& ended() const { return ended_; }
  const std::map<std::uint16_t, std::uint32_t>& settings() const { return settings_; }
  std::optional<std::uint32_t> goaway_code() const { return goaway_; }
  // The last stream the GOAWAY named as processed.
  std::uint32_t goaway_last_stream() const { return goaway_last_; }
  // The type of the last frame read.
  std::optional<std::uint8_t> last_frame() const { return last_frame_; }
  std::size_t pings_answered() const { return pings_answered_; }
  // The streams whose reply has begun (its HEADERS came).
  std::size_t replies_begun() const { return status_.size(); }
  // The server closed the connection (rather than going quiet).
  bool closed() const { return closed_; }
  // It was closed by a reset (what the client had not read yet thrown away).
  bool reset() const { return reset_; }

 private:
  void note(H2Frame f) {
    constexpr std::uint8_t END_STREAM = 0x1;
    last_frame_ = f.type;
    switch (f.type) {
      case 0:  // DATA
        bodies_[f.stream] += f.payload;
        if (f.flags & END_STREAM) ended_[f.stream] = status_[f.stream] + " " + bodies_[f.stream];
        break;
      case 1:  // HEADERS: the status is the first field, indexed when the static table has it
        status_[f.stream] = status_text(f.payload);
        if (f.flags & END_STREAM) ended_[f.stream] = status_[f.stream];
        break;
      case 3:  // RST_STREAM
        ended_[f.stream] = "reset " + std::to_string(be32(f.payload));
        break;
      case 4:  // SETTINGS
        for (std::size_t i = 0; !(f.flags & 0x1) && i + 6 <= f.payload.size(); i += 6) {
          settings_[static_cast<std::uint16_t>(std::uint8_t(f.payload[i]) << 8 |
                                               std::uint8_t(f.payload[i + 1]))] =
              be32(std::string_view(f.payload).substr(i + 2));
        }
        break;
      case 6:  // PING
        if (f.flags & 0x1) ++pings_answered_;
        break;
      case 7:  // GOAWAY
        goaway_last_ = be32(f.payload) & 0x7FFFFFFF;
        goaway_ = be32(std::string_view(f.payload).substr(4));
        break;
    }
  }

  static std::string status_text(std::string_view block) {
    static constexpr std::pair<char, const char*> INDEXED[] = {
        {'\x88', "200"}, {'\x89', "204"}, {'\x8a', "206"}, {'\x8b', "304"},
        {'\x8c', "400"}, {'\x8d', "404"}, {'\x8e', "500"}};
    for (const auto& [index, text] : INDEXED) {
      if (block.starts_with(index)) return text;
    }
    return "other";
  }

  RawClient& c_;
  std::string pending_;
  std::map<std::uint32_t, std::string> status_;
  std::map<std::uint32_t, std::string> bodies_;
  std::map<std::uint32_t, std::string> ended_;
  std::map<std::uint16_t, std::uint32_t> settings_;
  std::optional<std::uint32_t> goaway_;
  std::uint32_t goaway_last_ = 0;
  std::optional<std::uint8_t> last_frame_;
  std::size_t pings_answered_ = 0;
  bool closed_ = false;
  bool reset_ = false;
};

// A SETTINGS frame that sets one value.
std::string h2_setting(std::uint16_t id, std::uint32_t value) {
  std::string payload{static_cast<char>(id >> 8), static_cast<char>(id)};
  for (int shift : {24, 16, 8, 0}) payload.push_back(static_cast<char>(value >> shift));
  return h2_frame(4, 0, 0, payload);
}
constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 0x4;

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

// The header fields of each reply as the client's decoder reads them, in the order the replies
// came: the compression state spans the connection, so a field the server's encoder kept (or did
// not keep) in its table reads back wrongly on a later reply when encoder and decoder disagree.
TEST_F(RestServer, Http2ReplyHeadersReadBackWholeOverALongConnection) {
  start(Security::Insecure);
  add_device(0x7, "seven", DeviceInfo{}, true);
  const std::string list = plain("/api/devices");
  const std::string bad_id = "\"message\": \"Bad device ID\"";
  nghttp2_hd_inflater* inflater = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
  const auto decode = [&](std::string_view block) {
    std::vector<std::pair<std::string, std::string>> fields;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (n < 0) {
        ADD_FAILURE() << "undecodable header block";
        break;
      }
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    }
    nghttp2_hd_inflate_end_headers(inflater);
    return fields;
  };
  RawClient c(probe_.port.load());
  c.send(std::string(H2_PREFACE) + h2_frame(4, 0, 0, ""));
  // Enough replies to turn the server's table over many times, in rounds within the stream bound;
  // every third one an error, whose body names its request id.
  constexpr std::uint32_t ROUNDS = 30, PER_ROUND = 8;
  std::set<std::string> ids;
  std::string pending;
  std::uint32_t stream = 1;
  for (std::uint32_t round = 0; round < ROUNDS; ++round) {
    std::map<std::uint32_t, bool> failing;  // by stream
    // The server's settings are acknowledged once, after the first round has brought them.
    std::string burst = round == 1 ? h2_frame(4, 1, 0, "") : "";
    for (std::uint32_t i = 0; i < PER_ROUND; ++i, stream += 2) {
      failing[stream] = stream % 3 == 0;
      burst += h2_get(stream, failing[stream] ? "/api/devices/zz/schemas" : "/api/devices", "x");
    }
    c.send(burst);
    std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> heads;
    std::map<std::uint32_t, std::string> bodies;
    std::size_t ended = 0;
    while (ended < PER_ROUND) {
      std::string got;
      ASSERT_TRUE(c.read_some(got, 5s)) << "round " << round;
      pending += got;
      for (const H2Frame& f : take_h2_frames(pending)) {
        if (f.type == 1) {
          ASSERT_TRUE(f.flags & 0x4) << "the block fits one frame";
          heads[f.stream] = decode(f.payload);
        }
        if (f.type == 0) bodies[f.stream] += f.payload;
        if ((f.type == 0 || f.type == 1) && (f.flags & 0x1)) ++ended;
      }
    }
    for (const auto& [s, fails] : failing) {
      SCOPED_TRACE("stream " + std::to_string(s));
      ASSERT_EQ(heads[s].size(), 4u);
      const std::string& body = bodies[s];
      const std::string& id = heads[s][2].second;
      using Fields = std::vector<std::pair<std::string, std::string>>;
      EXPECT_EQ(heads[s], (Fields{{":status", fails ? "400" : "200"},
                                  {"content-type", "application/json"},
                                  {"x-request-id", id},
                                  {"content-length", std::to_string(body.size())}}));
      EXPECT_TRUE(ids.insert(id).second) << "a request id twice: " << id;
      if (fails) {
        EXPECT_NE(body.find("\"request_id\": \"" + id + "\""), std::string::npos) << body;
        EXPECT_NE(body.find(bad_id), std::string::npos) << body;
      } else {
        EXPECT_EQ(body, list);
      }
    }
  }
  nghttp2_hd_inflate_del(inflater);
}

TEST_F(RestServer, Http2RefusesStreamsPastItsBoundAndAnswersTheOthers) {
  Bounds bounds;
  bounds.max_streams = 4;
  start(Security::Insecure, bounds);
  const std::string list = "200 " + plain("/api/devices");
  RawClient c(probe_.port.load());
  H2Peer peer(c);
  const auto burst = [&](std::uint32_t first, std::uint32_t count) {
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) out += h2_get(first + 2 * i, "/api/devices", "x");
    return out;
  };
  const auto all_ended = [&](std::uint32_t first, std::uint32_t count) {
    return [&peer, first, count] {
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!peer.ended().count(first + 2 * i)) return false;
      }
      return true;
    };
  };
  // Seven requests at once, sent before the client has seen the server's settings.
  c.send(std::string(H2_PREFACE) + h2_frame(4, 0, 0, "") + burst(1, 7));
  ASSERT_TRUE(peer.read_until(all_ended(1, 7)));
  EXPECT_EQ(peer.settings().at(0x3), 4u) << "SETTINGS_MAX_CONCURRENT_STREAMS";
  for (std::uint32_t s = 1; s <= 7; s += 2) EXPECT_EQ(peer.ended().at(s), list) << s;
  // REFUSED_STREAM (7): the client may send them again.
  for (std::uint32_t s = 9; s <= 13; s += 2) EXPECT_EQ(peer.ended().at(s), "reset 7") << s;
  EXPECT_FALSE(peer.goaway_code());
  // The connection goes on, its stream places free again.
  c.send(h2_frame(4, 1, 0, "") + burst(15, 4));
  ASSERT_TRUE(peer.read_until(all_ended(15, 4)));
  for (std::uint32_t s = 15; s <= 21; s += 2) EXPECT_EQ(peer.ended().at(s), list) << s;
  // Past the bound once the client has acknowledged it: the HTTP/2 library takes that for a
  // protocol error of the connection (GOAWAY), and the server ends it; others are still served.
  c.send(burst(23, 6));
  ASSERT_TRUE(peer.read_until([&] { return peer.goaway_code().has_value(); }));
  EXPECT_EQ(peer.goaway_code(), 1u) << "PROTOCOL_ERROR";
  std::string rest;
  EXPECT_TRUE(c.read_to_close(rest)) << "the connection is closed, long before its idle limit";
  EXPECT_EQ("200 " + plain("/api/devices"), list);
}

// Lines of the capture that start with `prefix`, gathered into `seen` as they come.
std::vector<std::string> capture_lines_starting(hct::LogCapture& capture,
                                                std::vector<std::string>& seen,
                                                std::string_view prefix) {
  for (auto& l : capture.lines()) seen.push_back(std::move(l));
  std::vector<std::string> out;
  for (const auto& l : seen) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// A request for the device list that closes the connection, and whether it got its reply.
bool device_list_served(std::uint16_t port) {
  RawClient c(port);
  c.send("GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got;
  c.read_to_close(got);
  return got.starts_with("HTTP/1.1 200 OK\r\n");
}

// A connection the server closes at once, having sent nothing.
bool closed_at_once(RawClient& c) {
  std::string got;
  return c.read_to_close(got) && got.empty();
}

// Reads until `got` ends with `tail`; false when the connection ends or goes quiet first.
bool read_until_tail(RawClient& c, std::string& got, std::string_view tail) {
  while (!got.ends_with(tail)) {
    if (!c.read_some(got, 5s)) return false;
  }
  return true;
}

TEST_F(RestServer, IdleConnectionsAreClosedAndTheOneIdleLongestMakesRoom) {
  Bounds bounds;
  bounds.idle_timeout = 1s;
  bounds.max_connections = 2;
  bounds.header_limit = 1024;
  capture_.emplace("tarnwick::api::rest");
  start(Security::Insecure, bounds);
  // The first request must be whole within the idle time of the connection's opening, the look at
  // its first bytes (HTTP/1.1 or HTTP/2) included.
  struct Timed {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> sends;  // at, from the connect
    bool answered;
  };
  const std::string rest = "ET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const Timed timed[] = {
      {"nothing sent", {}, false},
      {"a request whole within the limit", {{100ms, "G"}, {400ms, rest}}, true},
      {"the first byte within the limit, the rest past it", {{500ms, "G"}, {1300ms, rest}}, false},
  };
  for (const Timed& t : timed) {
    SCOPED_TRACE(t.what);
    RawClient c(probe_.port.load());
    ASSERT_TRUE(c.connected());
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& [at, bytes] : t.sends) {
      std::this_thread::sleep_until(t0 + at);
      c.send(bytes);
    }
    std::string got;
    EXPECT_TRUE(c.read_to_close(got));
    if (t.answered) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    } else {
      EXPECT_EQ(got, "");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    }
  }
  {
    // A header block past the limit is answered 431; the connection is closed.
    RawClient big(probe_.port.load());
    big.send("GET /api/devices HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') +
             "\r\n\r\n");
    std::string got;
    EXPECT_TRUE(big.read_to_close(got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got;
  }
  bounds.idle_timeout = 30s;
  stop();
  start(Security::Insecure, bounds);
  // The bound is full of idle connections: a newcomer takes the place of the one idle longest
  // (the budget's place changed hands: the rule was to refuse the newcomer).
  RawClient a(probe_.port.load());
  RawClient b(probe_.port.load());
  RawClient c(probe_.port.load());
  c.send("GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply;
  EXPECT_TRUE(c.read_to_close(reply));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n[]")) << reply;
  EXPECT_TRUE(closed_at_once(a)) << "the connection idle longest is closed";
  b.send("GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  reply.clear();
  EXPECT_TRUE(b.read_to_close(reply));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  std::vector<std::string> seen;
  EXPECT_TRUE(becomes_true([&] {
    return !capture_lines_starting(
                *capture_, seen,
                "WARN Connection limit reached, closing the connection idle longest")
                .empty();
  })) << ::testing::PrintToString(seen);
}

// A client that closes its side before sending a byte is done: its connection ends at once, not
// at the idle time (a read after the stream has reported its end waits for nothing).
TEST_F(RestServer, AClientThatLeavesBeforeItsFirstByteEndsItsConnection) {
  start(Security::Insecure, Bounds{});
  for (const bool h2_first : {false, true}) {
    SCOPED_TRACE(h2_first ? "after part of the HTTP/2 preface" : "after nothing");
    RawClient c(probe_.port.load());
    ASSERT_TRUE(c.connected());
    if (h2_first) c.send("PRI * HTTP/2.0\r\n");
    ::shutdown(c.fd(), SHUT_WR);
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    EXPECT_TRUE(c.read_to_close(got)) << std::strerror(errno);
    EXPECT_EQ(got, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the idle time is 30 s
  }
}

// A connection that is busy keeps its place against any newcomer; one that is idle gives it up.
TEST_F(RestServer, ConnectionsGiveUpTheirPlaceOnlyWhenIdle) {
  using Finish = std::function<bool()>;  // ends the connection's work; true when it was served
  struct Case {
    const char* name;
    bool busy;
    // Opens the connection and brings it to its state; what finishes it.
    std::function<Finish(std::uint16_t port)> open;
  };
  const std::string get = "GET /api/devices HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> raw;
  std::unique_ptr<testing::WsClient> ws;
  std::unique_ptr<H2Peer> peer;
  const auto raw_client = [&](std::uint16_t port) -> RawClient& {
    raw.push_back(std::make_unique<RawClient>(port));
    return *raw.back();
  };
  const Finish unused = [] { return true; };
  const Case cases[] = {
      {"a connection that has sent nothing", false,
       [&](std::uint16_t port) {
         raw_client(port);
         return unused;
       }},
      {"a keep-alive connection after its reply", false,
       [&](std::uint16_t port) {
         RawClient& c = raw_client(port);
         c.send(get);
         std::string got;
         EXPECT_TRUE(read_until_tail(c, got, "]"));
         return unused;
       }},
      {"an HTTP/2 connection whose streams have ended", false,
       [&](std::uint16_t port) {
         RawClient& c = raw_client(port);
         peer = std::make_unique<H2Peer>(c);
         c.send(std::string(H2_PREFACE) + h2_frame(4, 0, 0, "") + h2_get(1, "/api/devices", "x"));
         EXPECT_TRUE(peer->read_until([&] { return peer->ended().count(1) == 1; }));
         return unused;
       }},
      {"a request half sent (the next one, pipelined)", true,
       [&](std::uint16_t port) -> Finish {
         RawClient& c = raw_client(port);
         c.send(get + "GET /api/devices HTTP/1.1\r\nHost: x\r\n");
         std::string got;
         EXPECT_TRUE(read_until_tail(c, got, "]"));
         return [&c] {
           c.send("Connection: close\r\n\r\n");
           std::string rest;
           return c.read_to_close(rest) && rest.starts_with("HTTP/1.1 200 OK\r\n");
         };
       }},
      {"an open HTTP/2 stream", true,
       [&](std::uint16_t port) -> Finish {
         RawClient& c = raw_client(port);
         peer = std::make_unique<H2Peer>(c);
         // The request's end is yet to come; once the server's settings are here, it has the
         // stream.
         c.send(std::string(H2_PREFACE) + h2_frame(4, 0, 0, "") +
                h2_headers(1,
                           {{":method", "GET"},
                            {":path", "/api/devices"},
                            {":scheme", "http"},
                            {":authority", "x"}},
                           false));
         EXPECT_TRUE(peer->read_until([&] { return !peer->settings().empty(); }));
         return [&c, &peer] {
           c.send(h2_frame(0, 0x1, 1, ""));
           return peer->read_until([&] { return peer->ended().count(1) == 1; }) &&
                  peer->ended().at(1).starts_with("200 [{");
         };
       }},
      {"a websocket stream", true,
       [&](std::uint16_t port) -> Finish {
         ws = std::make_unique<testing::WsClient>(port, listen_target("7"));
         EXPECT_TRUE(ws->is_open());
         return [this, &ws] {
           std::optional<testing::WsClient::Message> m;
           for (std::uint8_t n = 0; n < 100 && !m; ++n) {
             publish(0, velloc_rpc::header::SeqNum::seq1(n), n);
             m = ws->read(50ms);
           }
           return m.has_value();
         };
       }},
  };
  Bounds bounds;
  bounds.max_connections = 1;
  capture_.emplace("tarnwick::api::rest");
  add_device(0x7, "seven", DeviceInfo{}, true);
  std::vector<std::string> seen;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start(Security::Insecure, bounds);
    const std::uint16_t port = probe_.port.load();
    Finish finish = k.open(port);
    if (k.busy) {
      // Busy once the server has read what makes it so.
      ASSERT_TRUE(probe_.busy_becomes(1));
      RawClient newcomer(port);
      EXPECT_TRUE(closed_at_once(newcomer)) << "a newcomer is refused";
      EXPECT_TRUE(finish()) << "the busy connection is served on";
    } else {
      // A reply just written may leave its connection busy a moment longer.
      EXPECT_TRUE(becomes_true([&] { return device_list_served(port); })) << "a newcomer is served";
      std::string rest;
      EXPECT_TRUE(raw.back()->read_to_close(rest)) << "the idle one is closed";
    }
    ws.reset();
    peer.reset();
    raw.clear();
    stop();
  }
  const auto refused = capture_lines_starting(
      *capture_, seen, "WARN Connection limit reached, refusing a connection");
  EXPECT_FALSE(refused.empty()) << ::testing::PrintToString(seen);
  const auto evicted = capture_lines_starting(
      *capture_, seen, "WARN Connection limit reached, closing the connection idle longest");
  EXPECT_FALSE(evicted.empty()) << ::testing::PrintToString(seen);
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

// The scripted device's interface: "dev/echo" (u32 to u32), the device-bound "dev/led" (u8) and
// the host-bound "dev/blob" (a string).
const velloc_schema::key::Key ECHO_KEY = velloc_schema::key::Key::from_u64(0x1122334455667788);
const velloc_schema::key::Key LED_KEY = velloc_schema::key::Key::from_u64(0x0807060504030201);
const velloc_schema::key::Key BLOB_KEY = velloc_schema::key::Key::from_u64(0x0B0B0B0B0B0B0B0B);

velloc_rpc::host_client::SchemaReport scripted_schema() {
  velloc_schema::schema::owned::OwnedNamedType u8{"u8", {}};
  u8.ty.kind = velloc::Kind::U8;
  velloc_schema::schema::owned::OwnedNamedType u32{"u32", {}};
  u32.ty.kind = velloc::Kind::U32;
  velloc_schema::schema::owned::OwnedNamedType string{"String", {}};
  string.ty.kind = velloc::Kind::String;
  velloc_rpc::host_client::SchemaReport r;
  r.endpoints.push_back({"dev/echo", ECHO_KEY, u32, ECHO_KEY, u32});
  r.topics_in.push_back({"dev/led", LED_KEY, u8});
  r.topics_out.push_back({"dev/blob", BLOB_KEY, string});
  return r;
}

std::string proxy_json(std::uint32_t seq_no, std::string_view body,
                       std::string_view resp_key = "1122334455667788") {
  return R"({"path":"dev/echo","req_key":"1122334455667788","resp_key":")" + std::string(resp_key) +
         R"(","seq_no":)" + std::to_string(seq_no) + R"(,"body":)" + std::string(body) + "}";
}

std::string error_message(const std::string& body) {
  const std::string tag = "\"message\": ";
  const std::size_t at = body.find(tag);
  return at == std::string::npos ? body : body.substr(at + tag.size());
}

using velloc_rpc::header::SeqNumKind;
using velloc_rpc::header::VarKey;
using velloc_rpc::header::VarKeyKind;
using velloc_rpc::host_client::RpcFrame;

TEST_F(RestServer, ProxyOutcomesAndTheHistoryTheyLeave) {
  start(Security::Insecure);
  hct::Link& link = add_scripted(0x42, scripted_schema());
  auto& device = link.device;
  const auto next = [&] { return rt::block_on(device.next()); };
  const auto send = [&](RpcFrame f) { return rt::block_on(device.send(f)); };
  const std::string path = "/api/devices/42/proxy";

  // Each width of sequence number, answered at the request's key width and then at 2 bytes,
  // which the connection adopts for what it sends next.
  struct Width {
    std::uint32_t seq_no;
    SeqNumKind kind;
    VarKeyKind answer_width;
  };
  for (const Width w : {Width{255, SeqNumKind::Seq1, VarKeyKind::Key8},
                        Width{256, SeqNumKind::Seq2, VarKeyKind::Key8},
                        Width{65536, SeqNumKind::Seq4, VarKeyKind::Key2}}) {
    auto reply = post(path, proxy_json(w.seq_no, "7"));
    const auto request = next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.key.kind(), VarKeyKind::Key8);
    EXPECT_EQ(request->header.key, VarKey(ECHO_KEY));
    EXPECT_EQ(request->header.seq_no.kind(), w.kind);
    EXPECT_EQ(request->header.seq_no.value(), w.seq_no);
    EXPECT_EQ(request->body, std::vector<std::uint8_t>{7});
    send(RpcFrame{{VarKey(ECHO_KEY).shrunk_to(w.answer_width), request->header.seq_no}, {8}});
    EXPECT_EQ(reply.get(), (std::pair{200, R"({"resp_key":"1122334455667788","seq_no":)" +
                                               std::to_string(w.seq_no) + R"(,"body":8})"}));
  }

  const std::string error_key = R"(Key(\"9B65AF68D533B335\"))";
  struct Outcome {
    std::uint32_t seq_no;
    std::optional<velloc_rpc::standard_icd::WireError> error;  // else the reply body below
    std::vector<std::uint8_t> reply;
    std::pair<int, std::string> want;
  };
  const Outcome outcomes[] = {
      // A key text in another form comes back in its 16-digit form; bytes after the value are
      // kept in the history but not read.
      {3, std::nullopt, {9, 0xFF}, {200, R"({"resp_key":"1122334455667788","seq_no":3,"body":9})"}},
      {7,
       velloc_rpc::standard_icd::UnknownKey{},
       {},
       {400, R"("WireError: response key: )" + error_key +
                 R"(, sequence number: 7, response: \"UnknownKey\"")" + "\n}"}},
      {8,
       velloc_rpc::standard_icd::FrameTooLong{300, 256},
       {},
       {400,
        R"("WireError: response key: )" + error_key +
            R"(, sequence number: 8, response: {\"FrameTooLong\":{\"len\":300,\"max\":256}}")" +
            "\n}"}},
      {9, std::nullopt, {}, {400, "\"Malformed response\"\n}"}},
      {10, std::nullopt, {0x80}, {400, "\"Malformed response\"\n}"}},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.seq_no);
    auto reply = post(
        path, proxy_json(o.seq_no, "1", o.seq_no == 3 ? "+1122334455667788" : "1122334455667788"));
    const auto request = next();
    ASSERT_TRUE(request);
    // The connection now speaks 2-byte keys.
    EXPECT_EQ(request->header.key.kind(), VarKeyKind::Key2);
    if (o.error) {
      ASSERT_TRUE(rt::block_on(device.error(*request, VarKeyKind::Key2, *o.error)));
    } else {
      send(RpcFrame{{VarKey(ECHO_KEY).shrunk_to(VarKeyKind::Key2), request->header.seq_no},
                    o.reply});
    }
    auto got = reply.get();
    if (got.first != 200) got.second = error_message(got.second);
    EXPECT_EQ(got, o.want);
  }
  {
    // An error reply that does not decode.
    auto reply = post(path, proxy_json(11, "1"));
    const auto request = next();
    ASSERT_TRUE(request);
    send(RpcFrame{{VarKey(velloc_rpc::standard_icd::ERROR_KEY).shrunk_to(VarKeyKind::Key2),
                   request->header.seq_no},
                  {}});
    EXPECT_EQ(error_message(reply.get().second), "\"Velloc error: DeserializeUnexpectedEnd\"\n}");
  }
  {
    // A number already awaited on the device is refused at once, and the waiting request still
    // gets its own reply.
    auto first = post(path, proxy_json(12, "1"));
    const auto request = next();
    ASSERT_TRUE(request);
    EXPECT_EQ(error_message(post(path, proxy_json(12, "2")).get().second),
              "\"Sequence number in use\"\n}");
    send(RpcFrame{{VarKey(ECHO_KEY).shrunk_to(VarKeyKind::Key2), request->header.seq_no}, {5}});
    EXPECT_EQ(first.get().second, R"({"resp_key":"1122334455667788","seq_no":12,"body":5})");
  }
  {
    // The connection ends while the request waits.
    auto reply = post(path, proxy_json(13, "1"));
    ASSERT_TRUE(next());
    link.client.close();
    EXPECT_EQ(error_message(reply.get().second), "\"Connection Closed\"\n}");
  }

  // The history: per pair the request first, then the reply or the device's error.
  const auto rows = devices->most_recent_history(devices->tables().endpoints,
                                                 state::Serial64::from_u64(0x42), 100);
  std::map<std::uint32_t, std::vector<std::pair<state::EndpointKey, state::Bytes>>> by_seq;
  for (const auto& [key, body] : rows) by_seq[key.seq_no].emplace_back(key, body);
  // The request refused for its number in use was never sent, and left no row.
  const std::map<std::uint32_t, std::size_t> row_count{{255, 2}, {256, 2}, {65536, 2}, {3, 2},
                                                       {7, 2},   {8, 2},   {9, 1},     {10, 1},
                                                       {11, 1},  {12, 2},  {13, 1}};
  for (auto& [seq_no, exchange] : by_seq) {
    SCOPED_TRACE(seq_no);
    EXPECT_EQ(exchange.size(), row_count.at(seq_no));
    std::sort(exchange.begin(), exchange.end(),
              [](const auto& a, const auto& b) { return a.first.msg_id < b.first.msg_id; });
    EXPECT_EQ(exchange[0].first.key, ECHO_KEY);
    for (const auto& row : exchange) EXPECT_EQ(row.first.pair_id, exchange[0].first.pair_id);
    if (exchange.size() < 2) continue;
    if (seq_no == 7 || seq_no == 8) {
      EXPECT_EQ(exchange[1].first.key, velloc_rpc::standard_icd::ERROR_KEY);
    } else {
      EXPECT_EQ(exchange[1].first.key, ECHO_KEY);
    }
  }
  EXPECT_EQ(by_seq.size(), row_count.size());
  EXPECT_EQ(by_seq.at(3)[1].second, (state::Bytes{9, 0xFF}));
  EXPECT_EQ(by_seq.at(7)[1].second, (state::Bytes{4}));
  EXPECT_EQ(by_seq.at(8)[1].second, (state::Bytes{0, 0xAC, 0x02, 0x80, 0x02}));
}

// The next frame the device gets within `limit`, if any.
std::optional<RpcFrame> device_next(hct::ScriptedDevice& device, std::chrono::milliseconds limit) {
  auto r = rt::block_on(rt::race(device.next(), rt::sleep(limit)));
  if (r.index() == 1) return std::nullopt;
  return std::move(std::get<0>(r));
}

std::string http1_post(const std::string& path, const std::string& json, bool close = true) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
         "\r\n\r\n" + json;
}

// A POST of `json` on one HTTP/2 stream: its headers, then its body ending the stream.
std::string h2_post(std::uint32_t stream, std::string_view path, std::string_view json) {
  return h2_headers(stream,
                    {{":method", "POST"},
                     {":path", path},
                     {":scheme", "http"},
                     {":authority", "x"},
                     {"content-type", "application/json"}},
                    false) +
         h2_frame(0, 0x1, stream, json);
}

TEST_F(RestServer, AProxyRequestRunsToItsEndWhenItsClientGoes) {
  Bounds bounds;
  bounds.max_connections = 1;  // a connection place that is not given back shows
  start(Security::Insecure, bounds);
  hct::Link& link = add_scripted(0x45, scripted_schema());
  const std::string path = "/api/devices/45/proxy";
  const auto served = [&] {
    RawClient probe(probe_.port.load());
    probe.send("GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    probe.read_to_close(got);
    return got.starts_with("HTTP/1.1 200 OK\r\n");
  };
  const auto exchange = [&](std::uint32_t seq_no) {
    std::vector<std::pair<state::EndpointKey, state::Bytes>> rows;
    for (auto& row : devices->most_recent_history(devices->tables().endpoints,
                                                  state::Serial64::from_u64(0x45), 100)) {
      if (row.first.seq_no == seq_no) rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first.msg_id < b.first.msg_id; });
    return rows;
  };
  const struct {
    const char* name;
    std::uint32_t seq_no;
    bool h2;
    // The client reads all the server sent before it closes: its end comes as an orderly one, as
    // from a client that only ended its sending side, until something written to it is refused.
    bool reads_all;
  } cases[] = {{"HTTP/1.1", 20, false, false},
               {"HTTP/2", 21, true, false},
               {"HTTP/2, all read before the close", 22, true, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string json = proxy_json(k.seq_no, "5");
    const std::string request =
        k.h2 ? std::string(H2_PREFACE) + h2_frame(4, 0, 0, "") + h2_post(1, path, json)
             : http1_post(path, json);
    // Sent again while the one connection place is not yet given back by the last connection.
    std::unique_ptr<RawClient> client;
    ASSERT_TRUE(becomes_true([&] {
      client = std::make_unique<RawClient>(probe_.port.load());
      client->send(request);
      return device_next(link.device, 500ms).has_value();
    })) << "the request reaches the device";
    if (k.reads_all) {
      H2Peer peer(*client);
      ASSERT_TRUE(peer.read_until([&] { return !peer.settings().empty(); }));
      std::string rest;
      while (client->read_some(rest, 100ms)) {
      }
    }
    client.reset();  // the client goes while the device has not answered
    // Its connection gives its one place up, its handler still waiting: an HTTP/2 one ends as
    // soon as it notices; an HTTP/1.1 one, which can't tell a close from an end of the sending
    // side, is idle meanwhile, and the newcomer evicts it.
    EXPECT_TRUE(becomes_true(served));
    ASSERT_TRUE(rt::block_on(link.device.send_msg(ECHO_KEY, VarKeyKind::Key8,
                                                  device_seq_no(k.seq_no), std::uint32_t{6})));
    ASSERT_TRUE(becomes_true([&] { return exchange(k.seq_no).size() == 2; }));
    const auto rows = exchange(k.seq_no);
    EXPECT_EQ(rows[0].first.pair_id, rows[1].first.pair_id);
    EXPECT_EQ(rows[0].second, state::Bytes{5});
    EXPECT_EQ(rows[1].first.key, ECHO_KEY);
    EXPECT_EQ(rows[1].second, state::Bytes{6});
    // Nothing is held afterwards: the connection's place, and the number the request waited on.
    EXPECT_TRUE(becomes_true([&] {
      RawClient c(probe_.port.load());
      c.send(http1_post(path, proxy_json(k.seq_no, "1")));
      const auto request = device_next(link.device, 200ms);
      if (!request) return false;  // refused: the place is not free yet
      rt::block_on(link.device.reply(*request, ECHO_KEY, VarKeyKind::Key8, 2u));
      std::string got;
      c.read_to_close(got);
      return got.starts_with("HTTP/1.1 200 OK\r\n");
    }));
  }
}

// This process's descriptors of IPv4 connections accepted on `port`: what the server holds for
// its clients, connections it has ended but still lingers on included.
std::size_t accepted_sockets(std::uint16_t port) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) ++n;
  }
  return n;
}

// HTTP/1.1 clients whose device calls wait on a device that never answers leave mid-call, one
// after another and faster than any call ends, half with a reset and half with a close: each gives
// its place back (a reset one at once, a closed one as an idle connection that a newcomer takes),
// so a fresh client is always served, and what the server holds for clients stays within its
// places while every call waits on. A client that only ended its sending side is idle meanwhile:
// it gets its reply when the device answers, it gives its socket back once it resets, and when a
// newcomer finds every place taken its connection is the one that makes way, its call running on
// without it, the reply reaching nobody.
TEST_F(RestServer, Http1ClientsThatLeaveMidCallGiveTheirPlacesBack) {
  Bounds bounds;
  bounds.max_connections = 4;
  start(Security::Insecure, bounds);
  const std::uint16_t port = probe_.port.load();
  hct::Link& silent = add_scripted(0x49, scripted_schema());
  const ExchangeBudget& budget = *server_state_->ctx->exchanges;
  const std::string path = "/api/devices/49/proxy";
  const auto places = [&] {
    std::lock_guard lock(probe_.budget_mutex);
    return probe_.budget->open();
  };
  {
    SCOPED_TRACE("sending side ended, places free");
    RawClient c(port);
    c.send(http1_post(path, proxy_json(1, "1")));
    const auto request = device_next(silent.device, 5s);
    ASSERT_TRUE(request);
    c.shutdown_write();
    EXPECT_TRUE(probe_.busy_becomes(0)) << "idle while its call waits";
    ASSERT_TRUE(rt::block_on(silent.device.reply(*request, ECHO_KEY, VarKeyKind::Key8, 2u)));
    std::string got;
    EXPECT_TRUE(c.read_to_close(got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  }
  {
    SCOPED_TRACE("sending side ended, then reset");
    {
      RawClient c(port);
      c.send(http1_post(path, proxy_json(3, "1")));
      ASSERT_TRUE(device_next(silent.device, 5s));
      c.shutdown_write();
      ASSERT_TRUE(probe_.busy_becomes(0));
      const linger now{1, 0};
      ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    EXPECT_TRUE(becomes_true([&] { return accepted_sockets(port) == 0; }));
  }
  constexpr std::uint32_t LEAVERS = 24;
  for (std::uint32_t i = 0; i < LEAVERS; ++i) {
    const bool resets = i % 2 == 0;
    SCOPED_TRACE(std::string(resets ? "reset, " : "closed, ") + std::to_string(i));
    {
      RawClient c(port);
      c.send(http1_post(path, proxy_json(100 + i, "1")));
      ASSERT_TRUE(device_next(silent.device, 5s)) << "the call reaches the device";
      if (resets) {
        const linger now{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
    }
    EXPECT_TRUE(device_list_served(port)) << "a fresh client is served";
  }
  EXPECT_GE(budget.used(), LEAVERS * ExchangeBudget::CALL_BYTES) << "every call waits on";
  EXPECT_TRUE(probe_.busy_becomes(0, 5s));
  EXPECT_LE(places(), bounds.max_connections);
  // The places the closed ones hold, and one socket lingering at most.
  EXPECT_TRUE(becomes_true([&] { return accepted_sockets(port) <= bounds.max_connections + 1; }))
      << accepted_sockets(port);
  stop();
  bounds.max_connections = 1;
  start(Security::Insecure, bounds);
  {
    SCOPED_TRACE("sending side ended, every place taken");
    RawClient c(probe_.port.load());
    c.send(http1_post(path, proxy_json(2, "1")));
    const auto request = device_next(silent.device, 5s);
    ASSERT_TRUE(request);
    c.shutdown_write();
    ASSERT_TRUE(probe_.busy_becomes(0));
    EXPECT_TRUE(device_list_served(probe_.port.load())) << "the newcomer is served";
    std::string got;
    EXPECT_TRUE(c.read_to_close(got));
    EXPECT_EQ(got, "") << "evicted before its reply";
    // The call runs to its end without its client: the reply is recorded, and goes nowhere.
    ASSERT_TRUE(rt::block_on(silent.device.reply(*request, ECHO_KEY, VarKeyKind::Key8, 3u)));
    EXPECT_TRUE(becomes_true([&] {
      std::size_t rows = 0;
      for (const auto& row : devices->most_recent_history(devices->tables().endpoints,
                                                          state::Serial64::from_u64(0x49), 100)) {
        if (row.first.seq_no == 2) ++rows;
      }
      return rows == 2;
    }));
  }
}

// A device call whose client has gone, whichever way it went, waits its bound on a device that has
// not answered (or whose queue never frees), then gives its share of the server's budget back; one
// whose client ended only its sending side is then answered "Connection Closed". A proxy's request
// that had gone keeps its number in use until the device answers it late: that reply reaches
// nobody and is not recorded, and the number serves again, a call under it getting its own reply.
// A request that had not gone is never sent, and its number is free at once. A call whose client
// stays waits on, its number in use.
TEST_F(RestServer, AnAbandonedCallsLateReplyReachesNobody) {
  Bounds bounds;
  bounds.abandoned_call_wait = 300ms;
  start(Security::Insecure, bounds);
  const ExchangeBudget& budget = *server_state_->ctx->exchanges;
  hct::Link& silent = add_scripted(0x46, scripted_schema());
  // Its link and queue full once three frames wait in them: a call to it then waits for room.
  hct::Link& full = add_scripted(0x47, scripted_schema(), true, 1);
  const std::string led =
      R"({"path":"dev/led","topic_key":"0807060504030201","seq_no":1,"body":1})";
  RawClient stays(probe_.port.load());
  stays.send(http1_post("/api/devices/46/proxy", proxy_json(1, "1")));
  ASSERT_TRUE(device_next(silent.device, 5s));
  ASSERT_TRUE(becomes_true([&] { return budget.used() > 0; }));
  const std::size_t staying_share = budget.used();
  enum class Leaves { Closes, EndsSending, ResetsStream };
  enum class Call { Proxy, ProxyUnsent, Publish };
  const struct {
    const char* name;
    bool h2;
    Leaves leaves;
    Call call;
  } cases[] = {
      {"HTTP/1.1, connection closed", false, Leaves::Closes, Call::Proxy},
      {"HTTP/1.1, sending side ended", false, Leaves::EndsSending, Call::Proxy},
      {"HTTP/2, stream reset", true, Leaves::ResetsStream, Call::Proxy},
      {"HTTP/2, connection closed", true, Leaves::Closes, Call::Proxy},
      {"proxy not sent, HTTP/1.1, connection closed", false, Leaves::Closes, Call::ProxyUnsent},
      {"publish, HTTP/1.1, connection closed", false, Leaves::Closes, Call::Publish},
  };
  std::uint32_t seq_no = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++seq_no;
    hct::Link& device = k.call == Call::Proxy ? silent : full;
    const std::string proxy =
        k.call == Call::Proxy ? "/api/devices/46/proxy" : "/api/devices/47/proxy";
    if (k.call != Call::Proxy) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rt::block_on(full.client.publish_raw(
            RpcFrame{{VarKey(LED_KEY), velloc_rpc::header::SeqNum::seq1(0)}, {1}})));
      }
    }
    const std::string path = k.call == Call::Publish ? "/api/devices/47/publish" : proxy;
    const std::string json = k.call == Call::Publish ? led : proxy_json(seq_no, "5");
    auto client = std::make_unique<RawClient>(probe_.port.load());
    client->send(k.h2 ? std::string(H2_PREFACE) + h2_frame(4, 0, 0, "") + h2_post(1, path, json)
                      : http1_post(path, json));
    std::optional<RpcFrame> abandoned;
    if (k.call == Call::Proxy) {
      abandoned = device_next(silent.device, 5s);
      ASSERT_TRUE(abandoned);
    }
    ASSERT_TRUE(becomes_true([&] { return budget.used() > staying_share; }));
    if (k.leaves == Leaves::Closes) {
      client.reset();
    } else if (k.leaves == Leaves::EndsSending) {
      ::shutdown(client->fd(), SHUT_WR);
    } else {
      client->send(h2_frame(3, 0, 1, std::string("\0\0\0\x08", 4)));
    }
    // The call gives its share back once it has waited its bound.
    EXPECT_TRUE(becomes_true([&] { return budget.used() == staying_share; }));
    if (k.leaves == Leaves::EndsSending) {
      std::string got;
      client->read_to_close(got);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
      EXPECT_NE(got.find("Connection Closed"), std::string::npos) << got;
    }
    if (k.call != Call::Proxy) {
      // Never sent: the device gets the three frames before it, no more.
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(device_next(full.device, 5s));
      EXPECT_FALSE(device_next(full.device, 200ms));
      if (k.call == Call::Publish) continue;
    } else {
      // Sent: its number is in use until the device answers it, which it does now, late.
      EXPECT_EQ(error_message(post(proxy, proxy_json(seq_no, "2")).get().second),
                "\"Sequence number in use\"\n}");
      ASSERT_TRUE(rt::block_on(device.device.send_msg(
          ECHO_KEY, VarKeyKind::Key8, abandoned->header.seq_no, std::uint32_t{70000})));
    }
    // The number serves again (the late reply is routed by then, or soon): a call under it goes to
    // the device and gets its own reply.
    std::optional<std::pair<int, std::string>> again;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !again && std::chrono::steady_clock::now() < until;) {
      auto reply = post(proxy, proxy_json(seq_no, "2"));
      std::optional<RpcFrame> request;
      while (!request && reply.wait_for(0ms) != std::future_status::ready) {
        request = device_next(device.device, 10ms);
      }
      if (!request) {
        EXPECT_EQ(error_message(reply.get().second), "\"Sequence number in use\"\n}");
        continue;
      }
      EXPECT_EQ(request->body, std::vector<std::uint8_t>{2});
      rt::block_on(device.device.reply(*request, ECHO_KEY, VarKeyKind::Key8, 3u));
      again = reply.get();
    }
    EXPECT_EQ(again, (std::pair{200, R"({"resp_key":"1122334455667788","seq_no":)" +
                                         std::to_string(seq_no) + R"(,"body":3})"}));
    // The history holds the abandoned call's request alone (a late reply would be 3 bytes), and
    // the call that followed with its own reply.
    std::vector<std::vector<std::uint8_t>> bodies;
    auto rows = devices->most_recent_history(
        devices->tables().endpoints, state::Serial64::from_u64(k.call == Call::Proxy ? 0x46 : 0x47),
        100);
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first.msg_id < b.first.msg_id; });
    for (const auto& [key, body] : rows) {
      if (key.seq_no == seq_no) bodies.push_back(body);
    }
    EXPECT_EQ(bodies, (std::vector<std::vector<std::uint8_t>>{{5}, {2}, {3}}));
  }
  // The staying client's call has waited longer than any of them: its number is in use still,
  // and it is answered when the device answers at last.
  EXPECT_EQ(error_message(post("/api/devices/46/proxy", proxy_json(1, "2")).get().second),
            "\"Sequence number in use\"\n}");
  ASSERT_TRUE(rt::block_on(
      silent.device.send_msg(ECHO_KEY, VarKeyKind::Key8, device_seq_no(1), std::uint32_t{4})));
  std::string got;
  stays.read_to_close(got);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
}

// HTTP/2 clients that reset their device-call streams as fast as the device answers them leave
// nothing behind once the calls have ended, though each was given up on by its client and the
// give-up's wait is a minute: no timer outlives its call.
TEST_F(RestServer, ResetDeviceCallStreamsLeaveNothingOnceAnswered) {
  start(Security::Insecure);
  hct::Link& link = add_scripted(0x48, scripted_schema());
  const std::size_t live_before = CallWatch::live();
  constexpr std::uint32_t STREAMS = 300;
  RawClient c(probe_.port.load());
  c.send(std::string(H2_PREFACE) + h2_frame(4, 0, 0, ""));
  for (std::uint32_t i = 0; i < STREAMS; ++i) {
    const std::uint32_t id = 2 * i + 1;
    c.send(h2_post(id, "/api/devices/48/proxy", proxy_json(i, "1")));
    // Once the device has the request, the call waits on it: the reset then finds it running.
    const auto request = device_next(link.device, 5s);
    ASSERT_TRUE(request);
    c.send(h2_frame(3, 0, id, std::string("\0\0\0\x08", 4)));
    ASSERT_TRUE(rt::block_on(link.device.reply(*request, ECHO_KEY, VarKeyKind::Key8, 2u)));
    // What the server sends is read now and then, so that its writes never wait on this client.
    std::string ignored;
    while (c.read_some(ignored, 0ms)) ignored.clear();
  }
  EXPECT_TRUE(becomes_true([&] { return CallWatch::live() <= live_before; }))
      << CallWatch::live() - live_before << " of " << STREAMS << " watches left";
  // Every number was given back with its reply.
  auto reply = post("/api/devices/48/proxy", proxy_json(0, "1"));
  const auto request = device_next(link.device, 5s);
  ASSERT_TRUE(request);
  ASSERT_TRUE(rt::block_on(link.device.reply(*request, ECHO_KEY, VarKeyKind::Key8, 2u)));
  EXPECT_EQ(reply.get().first, 200);
}

// A PING on the connection every `period` while it lives: frames that carry no request.
class Pinger {
 public:
  Pinger(RawClient& c, std::chrono::milliseconds period)
      : thread_([&c, period](std::stop_token stop) {
          while (!stop.stop_requested()) {
            c.send(h2_frame(6, 0, 0, std::string(8, 'p')));
            std::this_thread::sleep_for(period);
          }
        }) {}

 private:
  std::jthread thread_;
};

// Reads until the server closes the connection, for up to `limit`: how long that took.
std::optional<std::chrono::steady_clock::duration> closed_within(H2Peer& peer,
                                                                 std::chrono::seconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - t0; };
  if (peer.read_until([&] { return elapsed() > limit; }) || !peer.closed()) return std::nullopt;
  return elapsed();
}

const H2Fields PROXY_FIELDS = {{":method", "POST"},
                               {":path", "/api/devices/zz/proxy"},
                               {":scheme", "http"},
                               {":authority", "x"},
                               {"content-type", "application/json"}};

// An HTTP/2 request must end within the time limit from its HEADERS, and a connection whose
// client only pings (with or without streams it never finishes) goes at the read deadline.
TEST_F(RestServer, Http2RequestsThatNeverEndAreResetAndPingsKeepNoConnection) {
  Bounds bounds;
  bounds.idle_timeout = 800ms;
  start(Security::Insecure, bounds);
  const std::string opening = std::string(H2_PREFACE) + h2_frame(4, 0, 0, "");
  {
    SCOPED_TRACE("PINGs alone");
    RawClient c(probe_.port.load());
    H2Peer peer(c);
    c.send(opening);
    Pinger pings(c, 100ms);
    const auto took = closed_within(peer, 10s);
    ASSERT_TRUE(took) << "still open after ten times the limit";
    EXPECT_GE(*took, 700ms);
  }
  {
    SCOPED_TRACE("a request without its end, beside requests that are answered");
    RawClient c(probe_.port.load());
    H2Peer peer(c);
    c.send(opening + h2_headers(1, PROXY_FIELDS, false));
    Pinger pings(c, 100ms);
    // Requests that end keep the connection: the unfinished one is reset at its own limit.
    const auto t0 = std::chrono::steady_clock::now();
    std::uint32_t id = 3;
    for (; std::chrono::steady_clock::now() - t0 < 1600ms; id += 2) {
      c.send(h2_get(id, "/api/devices", "x"));
      ASSERT_TRUE(peer.read_until([&] { return peer.ended().count(id) == 1; }));
      EXPECT_EQ(peer.ended().at(id), "200 []");
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(peer.ended().count(1), 1u);
    EXPECT_EQ(peer.ended().at(1), "reset 8") << "CANCEL";
    // Left with PINGs alone, it goes.
    EXPECT_TRUE(closed_within(peer, 10s));
    EXPECT_EQ(peer.ended().size(), (id - 1) / 2) << "no reply to the reset request";
  }
}

// What moves on is never cut: bodies that arrive steadily over requests that together outlast the
// limit, and an answer that waits on the device far longer than the limit, its connection busy.
TEST_F(RestServer, Http2SlowButLiveClientsAndLongAnswersAreNotCut) {
  Bounds bounds;
  bounds.idle_timeout = 800ms;
  bounds.max_connections = 1;
  start(Security::Insecure, bounds);
  hct::Link& link = add_scripted(0x47, scripted_schema());
  RawClient c(probe_.port.load());
  H2Peer peer(c);
  c.send(std::string(H2_PREFACE) + h2_frame(4, 0, 0, ""));
  {
    Pinger pings(c, 100ms);
    const std::string json = proxy_json(1, "1");
    for (std::uint32_t id = 1; id < 7; id += 2) {
      SCOPED_TRACE(id);
      c.send(h2_headers(id, PROXY_FIELDS, false));
      // The body in pieces over about half the limit.
      for (std::size_t at = 0; at < json.size(); at += json.size() / 5 + 1) {
        std::this_thread::sleep_for(80ms);
        const bool last = at + json.size() / 5 + 1 >= json.size();
        c.send(h2_frame(0, last ? 0x1 : 0, id, json.substr(at, json.size() / 5 + 1)));
      }
      ASSERT_TRUE(peer.read_until([&] { return peer.ended().count(id) == 1; }));
      EXPECT_EQ(error_message(peer.ended().at(id)), "\"Bad device ID\"\n}");
    }
  }
  // A request the device answers only after three times the limit, from a client that sends
  // nothing meanwhile.
  c.send(h2_post(7, "/api/devices/47/proxy", proxy_json(2, "5")));
  const auto request = device_next(link.device, 5s);
  ASSERT_TRUE(request);
  std::this_thread::sleep_for(2400ms);
  RawClient newcomer(probe_.port.load());
  EXPECT_TRUE(closed_at_once(newcomer)) << "the connection is busy, and keeps its place";
  ASSERT_TRUE(rt::block_on(link.device.reply(*request, ECHO_KEY, VarKeyKind::Key8, 6u)));
  ASSERT_TRUE(peer.read_until([&] { return peer.ended().count(7) == 1; }));
  EXPECT_EQ(peer.ended().at(7), R"(200 {"resp_key":"1122334455667788","seq_no":2,"body":6})");
}

// The events of the server's listener, in order, as "LEVEL message".
std::vector<std::string> listener_events(hct::LogCapture& capture, std::vector<std::string>& seen) {
  for (auto& l : capture.lines()) seen.push_back(std::move(l));
  std::vector<std::string> out;
  for (const auto& l : seen) {
    for (const char* e : {"DEBUG Serving API on these addresses", "INFO Listening...",
                          "INFO IP addr change!", "INFO Done I guess?"}) {
      if (l.starts_with(e)) out.push_back(e);
    }
  }
  return out;
}

// An address change announced by the test, in the server's order of events: the old listener
// closed, its idle connection closed and its busy one once answered, the change reported, then a
// pause of 3 s with nothing listening (held here until the test has looked), then the new leaf and
// the bind.
TEST_F(RestServer, AnAddressChangeClosesTheOldServerAndPausesBeforeTheNext) {
  using tarnsock::testing::TestClient;
  capture_.emplace("tarnwick::api::rest");
  // Shared with the server, which may outlive this body when an assertion fails.
  auto paused = std::make_shared<std::promise<std::chrono::milliseconds>>();
  auto resume = std::make_shared<rt::WaitQueue>();
  pause_ = [paused, resume](std::chrono::milliseconds length) -> rt::awaitable<void> {
    paused->set_value(length);
    co_await resume->wait();
  };
  start(Security::TlsSelfSigned);
  hct::Link& link = add_scripted(0x46, scripted_schema());
  const std::uint16_t port = probe_.port.load();
  const std::string ca = devices->check_create_certs().cert_pem;
  TestClient idle = TestClient::tls(port, ca);
  TestClient busy = TestClient::tls(port, ca);
  RawClient idle_h2(port, false, true);
  H2Peer h2_peer(idle_h2);
  idle_h2.send(std::string(H2_PREFACE) + h2_frame(4, 0, 0, "") + h2_get(1, "/api/devices", "x"));
  ASSERT_TRUE(h2_peer.read_until([&] { return h2_peer.ended().count(1) == 1; }));
  const std::string request = http1_post("/api/devices/46/proxy", proxy_json(30, "5"), false);
  ASSERT_TRUE(busy.send_raw(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  const auto call = device_next(link.device, 20s);
  ASSERT_TRUE(call) << "the busy connection's request waits on the device";

  rt::block_on(probe_.feed->send(
      IpSet{boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("::1")}));
  auto pause = paused->get_future();
  ASSERT_EQ(pause.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pause.get(), 3000ms);
  std::vector<std::string> seen;
  EXPECT_EQ(listener_events(*capture_, seen),
            (std::vector<std::string>{"DEBUG Serving API on these addresses", "INFO Listening...",
                                      "INFO IP addr change!"}));
  EXPECT_FALSE(RawClient(port).connected()) << "nothing listens during the pause";
  // Idle connections are closed, each told so.
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(idle.told_of_close());
  EXPECT_FALSE(h2_peer.read_until([] { return false; }));
  EXPECT_TRUE(h2_peer.closed());
  EXPECT_EQ(h2_peer.last_frame(), 7) << "GOAWAY last";
  EXPECT_EQ(h2_peer.goaway_code(), 0u);
  EXPECT_EQ(h2_peer.goaway_last_stream(), 1u);
  EXPECT_TRUE(idle_h2.told_of_close());
  // The busy connection gets its answer, then is closed, though it asked to be kept alive.
  ASSERT_TRUE(rt::block_on(link.device.reply(*call, ECHO_KEY, VarKeyKind::Key8, 6u)));
  std::string answer;
  EXPECT_TRUE(busy.read_to_close(answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(busy.told_of_close());

  const int binds = probe_.binds.load();
  resume->close();
  ASSERT_TRUE(becomes_true([&] { return probe_.binds.load() > binds; }));
  EXPECT_EQ(listener_events(*capture_, seen),
            (std::vector<std::string>{
                "DEBUG Serving API on these addresses", "INFO Listening...", "INFO IP addr change!",
                "DEBUG Serving API on these addresses", "INFO Listening..."}));
  EXPECT_EQ(TestClient::tls(probe_.port.load(), ca).tls_seen().san_ips.size(), 2u);
}

// The descriptor of this process's socket listening on `port`.
int listening_socket(std::uint16_t port) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_in at{};
    socklen_t at_length = sizeof at;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 1 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &at_length) == 0 &&
        at.sin_family == AF_INET && ntohs(at.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// A listening socket broken for good (shut down under the server) ends the server, with "Done I
// guess?" in TLS mode and no word of its own in insecure mode.
TEST_F(RestServer, ABrokenListeningSocketEndsTheServer) {
  const struct {
    Security security;
    std::vector<std::string> events;
  } cases[] = {
      {Security::Insecure, {}},
      {Security::TlsSelfSigned,
       {"DEBUG Serving API on these addresses", "INFO Listening...", "INFO Done I guess?"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.security == Security::Insecure ? "insecure" : "TLS");
    capture_.emplace("tarnwick::api::rest");
    start(k.security);
    const int fd = listening_socket(probe_.port.load());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    auto joined = std::async(std::launch::async, [&] { rt::block_on(server_->join()); });
    const bool ended = joined.wait_for(20s) == std::future_status::ready;
    if (!ended) stop_->close();
    joined.get();
    stop_.reset();
    EXPECT_TRUE(ended);
    std::vector<std::string> seen;
    EXPECT_EQ(listener_events(*capture_, seen), k.events);
    capture_.reset();
  }
}

// The body with the 36 characters of its request id, if it has one, masked: every reply has an id
// of its own.
std::string without_request_id(std::string body) {
  const std::string tag = "\"request_id\": \"";
  if (const std::size_t at = body.find(tag); at != std::string::npos) {
    body.replace(at + tag.size(), 36, 36, '-');
  }
  return body;
}

// "<status> <body>" of one HTTP/1.1 request on a connection of its own.
std::string http1_reply(std::uint16_t port, const std::string& request) {
  RawClient c(port);
  c.send(request);
  std::string got;
  c.read_to_close(got);
  const std::size_t end = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 ") || end == std::string::npos) return "no reply: " + got;
  return got.substr(9, 3) + " " + without_request_id(got.substr(end + 4));
}

constexpr std::string_view LARGE_LOGS = "/api/devices/4C/logs?count=100";

void add_large_logs(state::Devices& devices) {
  for (int i = 0; i < 100; ++i) {
    rt::block_on(devices.record_log(
        0x4C, LogEntry::create(std::string(3000, static_cast<char>('a' + i % 26)))));
  }
}

TEST_F(RestServer, RepliesAreTheSameOverBothProtocolsWithManyStreamsAtOnce) {
  start(Security::Insecure);
  add_device(0x7, "seven", DeviceInfo{"sn", "Maker", "Thing"}, true);
  add_scripted(0x43, scripted_schema());
  add_scripted(0x4C, scripted_schema());
  add_large_logs(*devices);
  const std::string publish =
      R"({"path":"dev/led","topic_key":"0807060504030201","seq_no":1,"body":3})";
  const struct {
    const char* method;
    std::string path;
    std::string json;  // the body of a POST
  } requests[] = {
      {"GET", "/api/devices", ""},
      {"GET", "/api/devices/7/schemas", ""},
      {"GET", "/api/devices/43/schemas", ""},
      {"GET", "/api/devices/7/logs?count=5", ""},
      // Many DATA frames, more than one write takes, between the other streams' replies.
      {"GET", "/api/devices/4C/logs?count=30", ""},
      {"GET", "/api/devices/zz/schemas", ""},
      {"GET", "/api/nothing", ""},
      {"POST", "/api/devices/43/publish", publish},
      {"POST", "/api/devices/43/publish", "{"},
  };
  // Every request several times over, all on one HTTP/2 connection at once, whose windows hold
  // every reply.
  constexpr std::uint32_t ROUNDS = 6;
  constexpr std::uint32_t WIDEST = 0x7fffffff;
  std::string increment;
  for (int shift : {24, 16, 8, 0})
    increment.push_back(static_cast<char>((WIDEST - 65535) >> shift));
  std::string burst = std::string(H2_PREFACE) + h2_setting(SETTINGS_INITIAL_WINDOW_SIZE, WIDEST) +
                      h2_frame(8, 0, 0, increment);
  std::map<std::uint32_t, std::size_t> asked;  // stream -> request
  std::uint32_t stream = 1;
  for (std::uint32_t round = 0; round < ROUNDS; ++round) {
    for (std::size_t i = 0; i < std::size(requests); ++i, stream += 2) {
      const auto& r = requests[i];
      burst += r.json.empty() ? h2_get(stream, r.path, "x") : h2_post(stream, r.path, r.json);
      asked[stream] = i;
    }
  }
  RawClient c(probe_.port.load());
  H2Peer peer(c);
  c.send(burst);
  ASSERT_TRUE(peer.read_until([&] { return peer.ended().size() == asked.size(); }));
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(r.path + " " + r.json);
    const std::string want = http1_reply(
        probe_.port.load(),
        std::string(r.method) + " " + r.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
            (r.json.empty() ? ""
                            : "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(r.json.size()) + "\r\n") +
            "\r\n" + r.json);
    EXPECT_FALSE(want.starts_with("no reply")) << want;
    for (const auto& [s, index] : asked) {
      if (index == i) {
        EXPECT_EQ(without_request_id(peer.ended().at(s)), want) << s;
      }
    }
  }
}

TEST_F(RestServer, ProxyCallsOnOneHttp2ConnectionWaitOnTheDeviceTogether) {
  start(Security::Insecure);
  hct::Link& link = add_scripted(0x46, scripted_schema());
  const std::string path = "/api/devices/46/proxy";
  constexpr std::uint32_t CALLS = 24;
  std::string burst = std::string(H2_PREFACE) + h2_frame(4, 0, 0, "");
  for (std::uint32_t i = 0; i < CALLS; ++i) {
    burst += h2_post(2 * i + 1, path, proxy_json(100 + i, std::to_string(i)));
  }
  RawClient c(probe_.port.load());
  H2Peer peer(c);
  c.send(burst);
  // Every call reaches the device, and has recorded its request, before any is answered: none
  // waits for another's answer, whether at the device or at the history.
  std::vector<RpcFrame> received;
  for (std::uint32_t i = 0; i < CALLS; ++i) {
    auto request = device_next(link.device, 5s);
    ASSERT_TRUE(request) << "only " << i << " calls reached the device";
    received.push_back(std::move(*request));
  }
  for (auto it = received.rbegin(); it != received.rend(); ++it) {
    ASSERT_TRUE(rt::block_on(
        link.device.reply(*it, ECHO_KEY, VarKeyKind::Key8,
                          static_cast<std::uint32_t>(it->header.seq_no.value() + 1000))));
  }
  ASSERT_TRUE(peer.read_until([&] { return peer.ended().size() == CALLS; }));
  for (std::uint32_t i = 0; i < CALLS; ++i) {
    EXPECT_EQ(peer.ended().at(2 * i + 1),
              "200 " + std::string(R"({"resp_key":"1122334455667788")") + ",\"seq_no\":" +
                  std::to_string(100 + i) + ",\"body\":" + std::to_string(1100 + i) + "}");
  }
  // Each call's request and answer, under one pair id.
  std::map<std::uint32_t, std::set<std::string>> pairs;
  std::size_t count = 0;
  for (const auto& [key, body] : devices->most_recent_history(
           devices->tables().endpoints, state::Serial64::from_u64(0x46), 1000)) {
    pairs[key.seq_no].insert(key.pair_id.to_string());
    ++count;
  }
  EXPECT_EQ(count, 2 * CALLS);
  EXPECT_EQ(pairs.size(), CALLS);
  for (const auto& [seq_no, ids] : pairs) EXPECT_EQ(ids.size(), 1u) << seq_no;
}

TEST_F(RestServer, PublishQueuesRecordsAndRefuses) {
  start(Security::Insecure);
  hct::Link& link = add_scripted(0x43, scripted_schema());
  const std::string path = "/api/devices/43/publish";
  const auto publish = [&](std::uint32_t seq_no, std::string_view topic_key,
                           std::string_view body) {
    return post(path, R"({"path":"dev/led","topic_key":")" + std::string(topic_key) +
                          R"(","seq_no":)" + std::to_string(seq_no) + R"(,"body":)" +
                          std::string(body) + "}")
        .get();
  };
  const std::pair<std::uint32_t, SeqNumKind> widths[] = {
      {0, SeqNumKind::Seq1},     {255, SeqNumKind::Seq1},   {256, SeqNumKind::Seq2},
      {65535, SeqNumKind::Seq2}, {65536, SeqNumKind::Seq4}, {4294967295, SeqNumKind::Seq4}};
  for (const auto& [seq_no, kind] : widths) {
    EXPECT_EQ(publish(seq_no, "+0807060504030201", "200"), (std::pair{200, std::string("null")}));
    const auto frame = rt::block_on(link.device.next());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.key.kind(), VarKeyKind::Key8);
    EXPECT_EQ(frame->header.key, VarKey(LED_KEY));
    EXPECT_EQ(frame->header.seq_no.kind(), kind);
    EXPECT_EQ(frame->header.seq_no.value(), seq_no);
    EXPECT_EQ(frame->body, std::vector<std::uint8_t>{200});
  }
  // Once the device answers in 2-byte keys, messages go out folded to them.
  auto pong = rt::spawn(link.client.send_resp<velloc_rpc::standard_icd::PingEndpoint>(0));
  const auto ping = rt::block_on(link.device.next());
  ASSERT_TRUE(ping);
  ASSERT_TRUE(
      rt::block_on(link.device.reply(*ping, velloc_rpc::standard_icd::PingEndpoint::RESP_KEY,
                                     VarKeyKind::Key2, std::uint32_t{0})));
  ASSERT_TRUE(rt::block_on(pong.join()));
  EXPECT_EQ(publish(1, "0807060504030201", "1"), (std::pair{200, std::string("null")}));
  const auto folded = rt::block_on(link.device.next());
  ASSERT_TRUE(folded);
  ASSERT_EQ(folded->header.key.kind(), VarKeyKind::Key2);
  const auto k = LED_KEY.bytes;
  EXPECT_EQ(std::vector<std::uint8_t>(folded->header.key.bytes().begin(),
                                      folded->header.key.bytes().end()),
            (std::vector<std::uint8_t>{static_cast<std::uint8_t>(k[0] ^ k[1] ^ k[2] ^ k[3]),
                                       static_cast<std::uint8_t>(k[4] ^ k[5] ^ k[6] ^ k[7])}));

  const struct {
    std::uint32_t seq_no;
    std::string key;
    std::string body;
    std::string message;
  } refusals[] = {
      {1, "x", "1", "Bad request key"},
      {1, "0807060504030202", "1", "Endpoint not found"},
      {1, "0807060504030201", "256", "Malformed request body"},
      {1, "0807060504030201", "null", "Malformed request body"},
  };
  for (const auto& r : refusals) {
    const auto got = publish(r.seq_no, r.key, r.body);
    EXPECT_EQ(got.first, 400) << r.message;
    EXPECT_EQ(error_message(got.second), "\"" + r.message + "\"\n}");
  }
  // A connection that has ended but is still in the map: the message is recorded all the same.
  link.client.close();
  EXPECT_EQ(error_message(publish(9, "0807060504030201", "3").second), "\"Connection Closed\"\n}");
  const auto rows = devices->most_recent_history(devices->tables().topics_in,
                                                 state::Serial64::from_u64(0x43), 100);
  ASSERT_EQ(rows.size(), 8u);
  std::set<velloc::Uuid> ids;
  for (const auto& [key, body] : rows) {
    EXPECT_EQ(key.path, "dev/led");
    EXPECT_EQ(key.key, LED_KEY);  // never the folded key
    ids.insert(key.id);
  }
  EXPECT_EQ(ids.size(), rows.size());
  // The newest record is the one of the closed connection.
  const auto newest = std::max_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.first.id < b.first.id;
  });
  EXPECT_EQ(newest->second, (state::Bytes{3}));

  // A stored device without a live connection: the other checks first, and nothing recorded.
  add_scripted(0x44, scripted_schema(), false);
  const auto led_on_44 = [&](std::string_view body) {
    return error_message(post("/api/devices/44/publish",
                              R"({"path":"dev/led","topic_key":"0807060504030201","seq_no":1,)"
                              R"("body":)" +
                                  std::string(body) + "}")
                             .get()
                             .second);
  };
  EXPECT_EQ(led_on_44("256"), "\"Malformed request body\"\n}");
  EXPECT_EQ(led_on_44("1"), "\"Connection not found\"\n}");
  EXPECT_EQ(error_message(post("/api/devices/44/proxy", proxy_json(1, "1")).get().second),
            "\"Connection not found\"\n}");
  EXPECT_TRUE(
      devices->most_recent_history(devices->tables().topics_in, state::Serial64::from_u64(0x44), 10)
          .empty());
}

TEST_F(RestServer, DeviceCallsPastTheBudgetAreRefusedUntilWaitingOnesEnd) {
  Bounds bounds;
  // Three calls with small bodies.
  bounds.device_call_bytes = 3 * ExchangeBudget::CALL_BYTES + 16;
  start(Security::Insecure, bounds);
  hct::Link& silent = add_scripted(0x4A, scripted_schema());
  hct::Link& other = add_scripted(0x4B, scripted_schema());
  const std::string led =
      R"({"path":"dev/led","topic_key":"0807060504030201","seq_no":1,"body":1})";
  // Each kind of call, to a device with room to spare.
  const std::pair<std::string, std::string> calls[] = {
      {"/api/devices/4B/proxy", proxy_json(9, "1")}, {"/api/devices/4B/publish", led}};
  std::vector<std::future<std::pair<int, std::string>>> waiting;
  std::vector<RpcFrame> requests;
  const auto fill = [&](std::uint32_t first_seq_no) {
    for (std::uint32_t seq_no = first_seq_no; waiting.size() < 3; ++seq_no) {
      waiting.push_back(post("/api/devices/4A/proxy", proxy_json(seq_no, "1")));
      auto request = device_next(silent.device, 5s);
      ASSERT_TRUE(request) << "a call within the budget reaches the device";
      requests.push_back(std::move(*request));
    }
  };
  const auto refused = [&](const std::pair<std::string, std::string>& call) {
    const auto got = post(call.first, call.second).get();
    EXPECT_EQ(got.first, 503) << call.first;
    EXPECT_EQ(error_message(got.second), "\"Too many requests waiting on devices\"\n}")
        << call.first;
  };
  // Three calls wait on a device that does not answer: any call past them is refused, and
  // nothing of it recorded or sent.
  fill(1);
  for (const auto& call : calls) refused(call);
  EXPECT_FALSE(device_next(other.device, 200ms));
  EXPECT_TRUE(
      devices->most_recent_history(devices->tables().endpoints, state::Serial64::from_u64(0x4B), 10)
          .empty());
  EXPECT_TRUE(
      devices->most_recent_history(devices->tables().topics_in, state::Serial64::from_u64(0x4B), 10)
          .empty());

  // The device answers one: a call is taken again.
  ASSERT_TRUE(rt::block_on(silent.device.reply(requests[0], ECHO_KEY, VarKeyKind::Key8, 3u)));
  EXPECT_EQ(waiting[0].get().first, 200);
  waiting.erase(waiting.begin());
  auto taken = post(calls[0].first, calls[0].second);
  const auto request = device_next(other.device, 5s);
  ASSERT_TRUE(request);
  ASSERT_TRUE(rt::block_on(other.device.reply(*request, ECHO_KEY, VarKeyKind::Key8, 4u)));
  EXPECT_EQ(taken.get().first, 200);

  // Full again; then the device goes, its calls end, and calls are taken again.
  fill(10);
  refused(calls[1]);
  silent.client.close();
  for (auto& w : waiting) EXPECT_EQ(error_message(w.get().second), "\"Connection Closed\"\n}");
  EXPECT_EQ(post(calls[1].first, calls[1].second).get(), (std::pair{200, std::string("null")}));
  EXPECT_TRUE(device_next(other.device, 5s));
}

// A device with a hundred log lines of 3000 bytes: its history reply is about 300 kB.
// A client whose flow-control window lets no reply data through.
std::string closed_window_preface() {
  return std::string(H2_PREFACE) + h2_setting(SETTINGS_INITIAL_WINDOW_SIZE, 0);
}

// A client whose flow-control windows, its streams' and the connection's, let everything through.
std::string open_window_preface() {
  std::string increment;
  for (int shift : {24, 16, 8, 0}) increment.push_back(static_cast<char>(0x7FFF0000u >> shift));
  return std::string(H2_PREFACE) + h2_setting(SETTINGS_INITIAL_WINDOW_SIZE, 0x7FFFFFFF) +
         h2_frame(8, 0, 0, increment);
}

TEST_F(RestServer, Http2RepliesHeldUpByTheClientsWindowAreBoundedAndTimedOut) {
  Bounds bounds;
  bounds.idle_timeout = 2s;
  start(Security::Insecure, bounds);
  add_scripted(0x4C, scripted_schema());
  add_large_logs(*devices);
  const std::string body = plain(std::string(LARGE_LOGS));
  const std::size_t reply = body.size();
  ASSERT_GT(reply, 250'000u);
  const rt::ByteBudget& replies = *server_state_->replies;
  // Its bytes go back once the server's write has ended, which may come just after the client
  // has read them all.
  ASSERT_TRUE(becomes_true([&] { return replies.held() == 0; })) << replies.held();
  RawClient c(probe_.port.load());
  H2Peer peer(c);
  std::string streams;
  for (std::uint32_t s = 1; s < 24; s += 2) streams += h2_get(s, LARGE_LOGS, "x");
  c.send(closed_window_preface() + streams);
  // Replies begin (their data waits) until the connection's replies hold its bound.
  const std::size_t begun = (bounds.connection_reply_bytes + reply - 1) / reply;
  ASSERT_LT(begun, 12u);
  ASSERT_TRUE(peer.read_until([&] { return peer.replies_begun() == begun; }));
  EXPECT_TRUE(becomes_true([&] { return replies.held() == begun * reply; }));
  EXPECT_LE(replies.held(), bounds.connection_reply_bytes + reply);
  // Others are served meanwhile.
  EXPECT_TRUE(plain("/api/devices").starts_with(R"([{"serial":"000000000000004C")"));
  // The window of the first opens: its reply goes, its bytes go back, and the next held back
  // begins.
  std::string increment;
  for (int shift : {24, 16, 8, 0}) increment.push_back(static_cast<char>(reply >> shift));
  c.send(h2_frame(8, 0, 0, increment) + h2_frame(8, 0, 1, increment));
  ASSERT_TRUE(peer.read_until([&] { return peer.ended().count(1) == 1; }));
  EXPECT_EQ(peer.ended().at(1), "200 " + body) << "whole, in order";
  ASSERT_TRUE(peer.read_until([&] { return peer.replies_begun() == begun + 1; }));
  EXPECT_TRUE(becomes_true([&] { return replies.held() == begun * reply; }));
  // PINGs answered do not keep it: it is closed when no reply byte has gone out for the write
  // time-out.
  std::atomic<bool> done{false};
  std::atomic<bool> pings_ran_out{false};
  std::thread pinger([&] {
    for (int i = 0; i < 100 && !done; ++i) {
      c.send(h2_frame(6, 0, 0, std::string(8, 'p')));
      std::this_thread::sleep_for(200ms);
    }
    pings_ran_out = !done;
  });
  EXPECT_FALSE(peer.read_until([] { return false; }));
  EXPECT_FALSE(pings_ran_out) << "closed while the PINGs came (for ten times the time-out)";
  done = true;
  pinger.join();
  EXPECT_TRUE(peer.closed()) << "closed, rather than quiet";
  EXPECT_EQ(peer.replies_begun(), begun + 1) << "no more replies made";
  EXPECT_TRUE(becomes_true([&] { return replies.held() == 0; })) << replies.held();
}

// A client that reads slowly but steadily, its flow-control windows wide open, gets every reply,
// however much longer than the time limit their writing takes (the limit runs from each write's
// last progress); and it is read meanwhile: a request and a PING sent while the replies go out are
// answered before they have ended.
TEST_F(RestServer, Http2SlowButSteadyReadersGetEveryReplyAndAreReadMeanwhile) {
  Bounds bounds;
  bounds.idle_timeout = 600ms;
  add_scripted(0x4C, scripted_schema());
  add_large_logs(*devices);
  std::string body;
  for (const Security security : {Security::Insecure, Security::TlsSelfSigned}) {
    SCOPED_TRACE(security == Security::Insecure ? "plain" : "TLS");
    start(security, bounds);
    if (body.empty()) body = plain(std::string(LARGE_LOGS));
    ASSERT_GT(body.size(), 250'000u);
    // The server's send buffer small, as on a real network, and the client's window too: what the
    // client has not read holds up the server's writes.
    RawClient c(probe_.port.load(), true, security == Security::TlsSelfSigned);
    ASSERT_TRUE(c.connected());
    testkit::shrink_send_buffer(testkit::accepted_end(c.fd()));
    H2Peer peer(c);
    c.send(open_window_preface() + h2_get(1, LARGE_LOGS, "x") + h2_get(3, LARGE_LOGS, "x"));
    // 4 KiB every 10 ms: the two replies take over a second, against a limit of 600 ms.
    constexpr auto PAUSE = 10ms;
    ASSERT_TRUE(peer.read_until([&] { return peer.replies_begun() == 2; }, PAUSE));
    c.send(h2_frame(6, 0, 0, std::string(8, 'p')) + h2_get(5, "/api/devices", "x"));
    ASSERT_TRUE(peer.read_until(
        [&] { return peer.ended().count(5) == 1 && peer.pings_answered() == 1; }, PAUSE));
    EXPECT_LT(peer.ended().count(1) + peer.ended().count(3), 2u) << "answered during the replies";
    EXPECT_TRUE(peer.ended().at(5).starts_with("200 [{")) << peer.ended().at(5);
    ASSERT_TRUE(peer.read_until(
        [&] { return peer.ended().count(1) == 1 && peer.ended().count(3) == 1; }, PAUSE));
    EXPECT_EQ(peer.ended().at(1), "200 " + body);
    EXPECT_EQ(peer.ended().at(3), "200 " + body);
    stop();
  }
}

// A client still taking what was written to it is not idle, and the server's close throws none
// of it away: a slow reader with a small receive buffer, which pings while it reads replies that
// the server's kernel took in long before (far longer ago than the idle limit), gets every reply
// whole and every PING answered, most of them while the replies still go out (not behind all the
// bytes the server's kernel could have taken in), then the GOAWAY and an orderly end. The PINGs it
// sends after the server has closed its side are dropped, not answered with a reset.
TEST_F(RestServer, Http2RepliesStillBeingTakenOutliveTheIdleLimitAndTheClose) {
  Bounds bounds;
  bounds.idle_timeout = 300ms;
  add_scripted(0x4C, scripted_schema());
  add_large_logs(*devices);
  std::string body;
  const std::string ping = h2_frame(6, 0, 0, std::string(8, 'p'));
  for (const Security security : {Security::Insecure, Security::TlsSelfSigned}) {
    const bool tls = security == Security::TlsSelfSigned;
    SCOPED_TRACE(tls ? "TLS" : "plain");
    start(security, bounds);
    if (body.empty()) body = plain(std::string(LARGE_LOGS));
    ASSERT_GT(body.size(), 250'000u);
    RawClient c(probe_.port.load(), false, tls, 8 * 1024);
    ASSERT_TRUE(c.connected());
    H2Peer peer(c);
    c.send(open_window_preface() + h2_get(1, LARGE_LOGS, "x") + h2_get(3, LARGE_LOGS, "x") +
           h2_get(5, LARGE_LOGS, "x"));
    // 4 KiB every 10 ms: the replies take seconds, the idle limit is 300 ms. A PING every 100 ms
    // until the GOAWAY.
    std::size_t pings = 0;
    std::size_t pings_before_the_replies_ended = 0;
    std::size_t answered_before_the_replies_ended = 0;
    auto next_ping = std::chrono::steady_clock::now();
    const auto read_and_ping = [&] {
      if (peer.ended().size() < 3) {
        pings_before_the_replies_ended = pings;
        answered_before_the_replies_ended = peer.pings_answered();
      }
      if (!peer.goaway_code() && std::chrono::steady_clock::now() >= next_ping) {
        c.send(ping);
        ++pings;
        next_ping += 100ms;
      }
      return false;
    };
    EXPECT_FALSE(peer.read_until(read_and_ping, 10ms));
    EXPECT_TRUE(peer.closed()) << "closed, rather than quiet";
    EXPECT_FALSE(peer.reset());
    for (const std::uint32_t id : {1u, 3u, 5u}) {
      SCOPED_TRACE(id);
      ASSERT_EQ(peer.ended().count(id), 1u);
      EXPECT_EQ(peer.ended().at(id), "200 " + body);
    }
    EXPECT_GT(pings_before_the_replies_ended, 10u);
    EXPECT_GE(peer.pings_answered(), pings_before_the_replies_ended);
    EXPECT_GE(answered_before_the_replies_ended * 2, pings_before_the_replies_ended)
        << answered_before_the_replies_ended << " of " << pings_before_the_replies_ended;
    EXPECT_EQ(peer.last_frame(), 7) << "GOAWAY last";
    EXPECT_EQ(peer.goaway_code(), 0u) << "NO_ERROR";
    EXPECT_EQ(peer.goaway_last_stream(), 5u);
    EXPECT_EQ(c.told_of_close(), tls);
    stop();
  }
}

// How many whole HTTP/1.1 replies `got` holds, one after the other, each with its length.
std::size_t whole_http1_replies(std::string_view got) {
  std::size_t count = 0;
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    const std::size_t length_at = got.find("Content-Length: ");
    if (head_end == std::string_view::npos || length_at > head_end) return count;
    const std::size_t length = std::stoul(std::string(got.substr(length_at + 16, 20)));
    if (got.size() < head_end + 4 + length) return count;
    got.remove_prefix(head_end + 4 + length);
    ++count;
  }
}

// An HTTP/1.1 connection's idle limit runs from its client's taking the last bytes of its last
// reply, not from the reply's write. A client with a small receive buffer pipelines requests
// whose replies the server's kernel takes at once, and takes them itself late (the kernel still
// holding them for it), but within the limit: its next request, past the limit from the writes
// but within it from the taking, is answered, while one that stays quiet for the limit after the
// taking is closed, as is one that took its replies at once.
TEST_F(RestServer, Http1IdleLimitRunsFromTheTakingOfTheLastReply) {
  Bounds bounds;
  bounds.idle_timeout = 2s;
  start(Security::Insecure, bounds);
  add_scripted(0x4C, scripted_schema());
  add_large_logs(*devices);
  constexpr std::size_t PIPELINED = 24;
  const std::string request = "GET /api/devices/4C/logs?count=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::chrono::milliseconds taken_at;    // from the requests
    std::chrono::milliseconds next_after;  // from the taking
    bool answered;
  };
  const Case cases[] = {
      {"taken late, asked again within the limit of the taking", 1600ms, 1000ms, true},
      {"taken late, quiet past the limit of the taking", 1600ms, 3000ms, false},
      {"taken at once, quiet past the limit", 0ms, 3000ms, false},
  };
  struct Seen {
    bool kept_for_it = false;  // the server's kernel still held bytes for it at its taking
    std::size_t replies = 0;
    std::string next;  // what came after its next request: a reply, or what came to the end
    bool closed = false;
  };
  const std::uint16_t port = probe_.port.load();
  std::vector<std::future<Seen>> runs;
  for (const Case& k : cases) {
    runs.push_back(std::async(std::launch::async, [&request, port, k] {
      Seen seen;
      RawClient c(port, false, false, 4096);
      const int server_end = testkit::accepted_end(c.fd());
      std::string pipelined;
      for (std::size_t i = 0; i < PIPELINED; ++i) pipelined += request;
      c.send(pipelined);
      std::this_thread::sleep_for(k.taken_at);
      seen.kept_for_it = bytes_waiting(server_end).value_or(0) > 0;
      std::string got;
      while (whole_http1_replies(got) < PIPELINED && c.read_some(got, 5s)) {
      }
      seen.replies = whole_http1_replies(got);
      std::this_thread::sleep_for(k.next_after);
      c.send(request);
      while (whole_http1_replies(seen.next) == 0 && c.read_some(seen.next, 5s)) {
      }
      if (whole_http1_replies(seen.next) == 0) seen.closed = c.read_to_close(seen.next);
      return seen;
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.what);
    const Seen seen = runs[i].get();
    EXPECT_EQ(seen.replies, PIPELINED);
    if (k.taken_at > 0ms) {
      EXPECT_TRUE(seen.kept_for_it) << "the replies waited for the client";
    }
    if (k.answered) {
      EXPECT_TRUE(seen.next.starts_with("HTTP/1.1 200 OK\r\n")) << seen.next.substr(0, 200);
    } else {
      EXPECT_TRUE(seen.closed);
      EXPECT_EQ(seen.next, "") << "no reply";
    }
  }
}

// Before the server closes a connection it says so, where the socket takes it at once: an HTTP/2
// client gets a GOAWAY that names the last stream processed, a TLS client a close_notify.
TEST_F(RestServer, ClientsAreToldBeforeTheServerClosesTheirConnection) {
  Bounds bounds;
  bounds.idle_timeout = 300ms;
  struct Case {
    const char* what;
    std::string request;
    std::uint32_t last_stream;  // HTTP/2: the one the GOAWAY names
  };
  const std::string h2_opening = std::string(H2_PREFACE) + h2_frame(4, 0, 0, "");
  const std::vector<Case> cases = {
      {"no request", "", 0},
      {"HTTP/1.1, a reply that ends the connection",
       "GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0},
      {"HTTP/1.1, idle after a reply", "GET /api/devices HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"HTTP/2, idle after replies",
       h2_opening + h2_get(1, "/api/devices", "x") + h2_get(3, "/api/devices", "x"), 3},
      {"HTTP/2, a request that never ends",
       h2_opening + h2_get(1, "/api/devices", "x") + h2_headers(3, PROXY_FIELDS, false), 3},
  };
  for (const Security security : {Security::Insecure, Security::TlsSelfSigned}) {
    const bool tls = security == Security::TlsSelfSigned;
    start(security, bounds);
    // All at once: each is closed at the idle time.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const Case& c : cases) {
      clients.push_back(std::make_unique<RawClient>(probe_.port.load(), false, tls));
      ASSERT_TRUE(clients.back()->connected());
      clients.back()->send(c.request);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + c.what);
      RawClient& client = *clients[i];
      if (c.last_stream == 0) {
        std::string got;
        EXPECT_TRUE(client.read_to_close(got));
        EXPECT_EQ(got.starts_with("HTTP/1.1 200 OK\r\n"), !c.request.empty()) << got;
      } else {
        H2Peer peer(client);
        EXPECT_FALSE(peer.read_until([] { return false; }));
        EXPECT_TRUE(peer.closed());
        EXPECT_EQ(peer.ended().at(1), "200 []");
        EXPECT_EQ(peer.last_frame(), 7) << "GOAWAY last";
        EXPECT_EQ(peer.goaway_code(), 0u) << "NO_ERROR";
        EXPECT_EQ(peer.goaway_last_stream(), c.last_stream);
      }
      EXPECT_EQ(client.told_of_close(), tls);
    }
    stop();
  }
}

// A client that ends its sending side after its requests gets every reply, then the server's
// orderly end: over HTTP/1.1 (requests one after another) and HTTP/2 (answers running side by
// side when the client's end comes), plain and under TLS.
TEST_F(RestServer, AClientThatEndsItsSendingSideGetsTheRepliesToWhatItSent) {
  add_scripted(0x4C, scripted_schema());
  add_large_logs(*devices);
  std::string body;
  const std::string logs = "GET " + std::string(LARGE_LOGS) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Security security : {Security::Insecure, Security::TlsSelfSigned}) {
    const bool tls = security == Security::TlsSelfSigned;
    start(security);
    if (body.empty()) body = plain(std::string(LARGE_LOGS));
    ASSERT_GT(body.size(), 250'000u);
    {
      SCOPED_TRACE(tls ? "HTTP/1.1, TLS" : "HTTP/1.1, plain");
      RawClient c(probe_.port.load(), false, tls);
      ASSERT_TRUE(c.connected());
      c.send(logs + logs + "GET /api/devices HTTP/1.1\r\nHost: x\r\n\r\n");
      c.shutdown_write();
      std::string got;
      char buf[65536];
      ssize_t n;
      while ((n = c.recv_some(buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(n, 0) << "an orderly end: " << std::strerror(errno);
      const std::string logs_reply = "\r\n\r\n" + body + "HTTP/1.1 200 OK\r\n";
      const std::size_t first = got.find(logs_reply);
      ASSERT_NE(first, std::string::npos);
      EXPECT_NE(got.find(logs_reply, first + 1), std::string::npos);
      EXPECT_TRUE(got.ends_with(R"("product":null}])")) << got.substr(got.size() - 100);
      EXPECT_EQ(c.told_of_close(), tls);
    }
    {
      SCOPED_TRACE(tls ? "HTTP/2, TLS" : "HTTP/2, plain");
      RawClient c(probe_.port.load(), false, tls);
      ASSERT_TRUE(c.connected());
      H2Peer peer(c);
      c.send(open_window_preface() + h2_get(1, LARGE_LOGS, "x") + h2_get(3, LARGE_LOGS, "x") +
             h2_get(5, "/api/devices", "x"));
      c.shutdown_write();
      EXPECT_FALSE(peer.read_until([] { return false; }));
      EXPECT_TRUE(peer.closed());
      EXPECT_FALSE(peer.reset());
      ASSERT_EQ(peer.ended().size(), 3u);
      EXPECT_EQ(peer.ended().at(1), "200 " + body);
      EXPECT_EQ(peer.ended().at(3), "200 " + body);
      EXPECT_TRUE(peer.ended().at(5).starts_with("200 [{")) << peer.ended().at(5);
      EXPECT_EQ(peer.last_frame(), 7) << "GOAWAY last";
      EXPECT_EQ(peer.goaway_last_stream(), 5u);
      EXPECT_EQ(c.told_of_close(), tls);
    }
    stop();
  }
}

// A connection the server ends lingers: what its client sends after the server's last words is
// read and dropped (a reset in answer would make the client's kernel throw away what it has not
// read yet), until the client closes, or the linger limit passes for a client that never does.
TEST_F(RestServer, AConnectionTheServerEndsLingersUntilItsClientClosesOrTheLimit) {
  const std::string opening = std::string(H2_PREFACE) + h2_frame(4, 0, 0, "");
  const std::string ping = h2_frame(6, 0, 0, std::string(8, 'p'));
  for (const bool client_closes : {false, true}) {
    SCOPED_TRACE(client_closes ? "the client closes" : "the client never closes");
    Bounds bounds;
    bounds.idle_timeout = 300ms;
    bounds.linger = client_closes ? 60s : 1s;
    start(Security::Insecure, bounds);
    const Linger& linger = *server_state_->linger;
    auto c = std::make_unique<RawClient>(probe_.port.load());
    H2Peer peer(*c);
    c->send(opening + h2_get(1, "/api/devices", "x"));
    // PINGs keep nothing: the connection goes at the idle limit.
    EXPECT_FALSE(peer.read_until(
        [&] {
          c->send(ping);
          return false;
        },
        20ms));
    EXPECT_TRUE(peer.closed());
    EXPECT_FALSE(peer.reset());
    EXPECT_EQ(peer.last_frame(), 7) << "GOAWAY last";
    EXPECT_EQ(linger.lingering(), 1u);
    if (client_closes) {
      c.reset();
      EXPECT_TRUE(becomes_true([&] { return linger.lingering() == 0; }));
    } else {
      // Its PINGs go on, dropped without a word, until the socket is closed at the limit: a PING
      // after that is answered with a reset, which the next send finds.
      const auto ended = std::chrono::steady_clock::now();
      while (::send(c->fd(), ping.data(), ping.size(), MSG_NOSIGNAL) > 0 &&
             std::chrono::steady_clock::now() - ended < 20s) {
        std::this_thread::sleep_for(20ms);
      }
      const auto refused_after = std::chrono::steady_clock::now() - ended;
      EXPECT_GE(refused_after, 500ms);
      EXPECT_LT(refused_after, 20s);
      EXPECT_EQ(linger.lingering(), 0u);
    }
    stop();
  }
}

TEST_F(RestServer, HistoryWaitsForTheServersReplyBudgetAndTheDeviceListDoesNot) {
  Bounds bounds;
  bounds.reply_bytes = HISTORY_MAX_BODY;  // one history reservation, and only when nothing is held
  bounds.idle_timeout = 3s;
  start(Security::Insecure, bounds);
  add_scripted(0x4C, scripted_schema());
  add_large_logs(*devices);
  const std::string url = "http://127.0.0.1:" + std::to_string(probe_.port.load());
  const std::size_t reply = plain(std::string(LARGE_LOGS)).size();
  const rt::ByteBudget& replies = *server_state_->replies;
  // A reply held up by its client's window keeps its bytes.
  RawClient c(probe_.port.load());
  H2Peer peer(c);
  c.send(closed_window_preface() + h2_get(1, LARGE_LOGS, "x"));
  ASSERT_TRUE(peer.read_until([&] { return peer.replies_begun() == 1; }));
  ASSERT_TRUE(becomes_true([&] { return replies.held() == reply; }));
  // A history request waits for its reservation; the device list adds its reply without waiting.
  auto history =
      std::async(std::launch::async, [&] { return curl_body(url + std::string(LARGE_LOGS)); });
  EXPECT_TRUE(plain("/api/devices").starts_with(R"([{"serial":"000000000000004C")"));
  EXPECT_EQ(history.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(replies.held(), reply);
  // Once the held-up connection goes (at its time-out), the history request goes on.
  EXPECT_EQ(history.get().size(), reply);
  EXPECT_TRUE(becomes_true([&] { return replies.held() == 0; })) << replies.held();
}

TEST_F(RestServer, Http2ClientThatResetsFasterThanItIsServedIsToldToCalmDown) {
  Bounds bounds;
  bounds.max_streams = 8;
  start(Security::Insecure, bounds);
  const std::size_t before = live_handlers();
  RawClient c(probe_.port.load());
  H2Peer peer(c);
  // A request, and at once its RST_STREAM (CANCEL).
  const auto reset = [](std::uint32_t s) {
    return h2_get(s, "/api/devices", "x") + h2_frame(3, 0, s, std::string("\0\0\0\x08", 4));
  };
  // A few within the bound: the connection goes on.
  std::string few = std::string(H2_PREFACE) + h2_frame(4, 0, 0, "");
  for (std::uint32_t s = 1; s <= 5; s += 2) few += reset(s);
  c.send(few + h2_get(7, "/api/devices", "x"));
  ASSERT_TRUE(peer.read_until([&] { return peer.ended().count(7) == 1; }));
  EXPECT_EQ(peer.ended().at(7), "200 []");
  EXPECT_FALSE(peer.goaway_code());
  // A loop of them: the streams reset while still being answered fill the bound.
  std::string loop;
  for (std::uint32_t s = 9; s < 9 + 2 * 200; s += 2) loop += reset(s);
  c.send(loop);
  ASSERT_TRUE(peer.read_until([&] { return peer.goaway_code().has_value(); }));
  EXPECT_EQ(peer.goaway_code(), 11u) << "ENHANCE_YOUR_CALM";
  std::string rest;
  EXPECT_TRUE(c.read_to_close(rest));
  EXPECT_TRUE(becomes_true([&] { return live_handlers() == before; }))
      << "no handler of the reset streams is left running";
  EXPECT_EQ(plain("/api/devices"), "[]");
}

TEST_F(RestServer, OversizedBodyIsAnsweredOnlyAfterItsLastByte) {
  start(Security::Insecure);
  RawClient c(probe_.port.load());
  c.send("POST /api/devices/1/proxy HTTP/1.1\r\nHost: x\r\nContent-Length: 1500\r\n\r\n" +
         std::string(1100, ' '));
  // Past the limit, but the body is not over: no answer yet.
  ::timeval brief{0, 300'000};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  char byte;
  EXPECT_LT(::recv(c.fd(), &byte, 1, 0), 0);
  ::timeval again{5, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &again, sizeof again);
  // The rest, then a second request on the same connection.
  c.send(std::string(400, ' ') +
         "GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got;
  EXPECT_TRUE(c.read_to_close(got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_NE(got.find("request body exceeded maximum size of 1024 bytes"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n[]")) << got;
}

TEST_F(RestServer, ABodyTheTransportCannotReadIsAnsweredAndEndsTheConnection) {
  start(Security::Insecure);
  RawClient c(probe_.port.load());
  // A chunk size that is no number: the body can't be read to its end.
  c.send(
      "POST /api/devices/1/proxy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\nzz\r\n");
  std::string got;
  EXPECT_TRUE(c.read_to_close(got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_NE(got.find("\"message\": \"error streaming request body: "), std::string::npos) << got;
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
    const std::string_view fixed =
        "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nx-request-id: ";
    ASSERT_EQ(head.size(), fixed.size() + 36 + 4) << head;
    EXPECT_TRUE(head.starts_with(fixed)) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    // A version 4 UUID: lower-case hexadecimal in groups of 8-4-4-4-12, version 4, variant 10.
    const std::string id = head.substr(fixed.size(), 36);
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(id[i]) && !std::isupper(id[i])) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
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

// One websocket frame as the server sends it (unmasked).
struct WsFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  std::string_view payload;
};

// The whole frames at the front of `bytes`, which it leaves behind them.
std::vector<WsFrame> take_ws_frames(std::string_view& bytes) {
  std::vector<WsFrame> out;
  const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  while (bytes.size() >= 2) {
    std::size_t len = u(1) & 0x7F;
    std::size_t head = 2;
    if (len >= 126) {
      head += len == 126 ? 2 : 8;
      if (bytes.size() < head) break;
      len = 0;
      for (std::size_t i = 2; i < head; ++i) len = len << 8 | u(i);
    }
    if (bytes.size() < head + len) break;
    out.push_back(
        {static_cast<std::uint8_t>(u(0) & 0x0F), (u(0) & 0x80) != 0, bytes.substr(head, len)});
    bytes.remove_prefix(head + len);
  }
  return out;
}

// The whole websocket messages at the front of `bytes`, as the server sends them: a message
// possibly in several frames.
std::vector<std::string> ws_messages(std::string_view bytes) {
  std::vector<std::string> out;
  std::string message;
  for (const WsFrame& f : take_ws_frames(bytes)) {
    message += f.payload;
    if (f.fin) out.push_back(std::exchange(message, {}));
  }
  return out;
}

std::uint64_t seq_no_of(const std::string& item) {
  const std::string tag = "\"seq_no\":";
  const std::size_t at = item.find(tag);
  return at == std::string::npos ? ~0ull : std::stoull(item.substr(at + tag.size()));
}

// Big enough that a few items fill what a small-window client's sockets hold.
void publish_blob(hct::Link& link, std::uint16_t seq) {
  ASSERT_TRUE(rt::block_on(link.device.send_msg(
      BLOB_KEY, VarKeyKind::Key8, velloc_rpc::header::SeqNum::seq2(seq), std::string(8000, 'x'))));
}

const std::string BLOB_TARGET = "/api/devices/46/listen?path=dev/blob&key=0B0B0B0B0B0B0B0B";

// A small-window websocket client that has read its 101 and nothing more.
std::unique_ptr<RawClient> stalled_listener(std::uint16_t port) {
  auto c = std::make_unique<RawClient>(port, true);
  c->send("GET " + BLOB_TARGET + " HTTP/1.1\r\nHost: x\r\n" + std::string(HANDSHAKE) + "\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && c->read_some(head, 5s)) {
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  return c;
}

TEST_F(RestServer, AListenerThatStopsReadingLosesItsStreamAtTheWriteTimeout) {
  Bounds bounds;
  bounds.max_listen_streams = 2;
  bounds.stream_write_timeout = 300ms;
  start(Security::Insecure, bounds);
  hct::Link& link = add_scripted(0x46, scripted_schema());
  const std::size_t before = live_streams();
  testing::WsClient reader(probe_.port.load(), BLOB_TARGET);
  ASSERT_TRUE(reader.is_open());
  std::unique_ptr<RawClient> stalled = stalled_listener(probe_.port.load());
  ASSERT_TRUE(live_streams_become(before + 2));
  // The device publishes until the stalled stream ends; the reader keeps up and gets every item
  // from its first on.
  std::vector<std::uint64_t> seen;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  for (std::uint16_t n = 0;
       live_streams() != before + 1 && n < 60000 && std::chrono::steady_clock::now() < give_up;
       ++n) {
    publish_blob(link, n);
    if (auto m = reader.read(seen.empty() ? 50ms : 2s)) seen.push_back(seq_no_of(m->text));
    if (n == 50) {
      // Far past what the stalled client's sockets hold: its stream waits in a write. Others are
      // served meanwhile.
      EXPECT_TRUE(plain("/api/devices").starts_with(R"([{"serial":"0000000000000046")"));
    }
  }
  EXPECT_EQ(live_streams(), before + 1) << "the stalled stream ended";
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1);
  std::string rest;
  EXPECT_TRUE(stalled->read_to_close(rest)) << "its connection is closed";
  // Its place is free again.
  testing::WsClient next(probe_.port.load(), BLOB_TARGET);
  EXPECT_TRUE(next.is_open()) << next.failure();
  EXPECT_TRUE(live_streams_become(before + 2));
}

// Reads `chunk` bytes at a time (at most 2 KiB), `pause` apart, until `done` holds (true) or the
// connection ends (false).
bool read_slowly(RawClient& c, std::string& got, const std::function<bool()>& done,
                 std::size_t chunk = 2048, std::chrono::milliseconds pause = 10ms) {
  char buf[2048];
  while (!done()) {
    const ssize_t n = ::recv(c.fd(), buf, std::min(chunk, sizeof buf), 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// A client is cut for its pace only when something waits for it and it takes none of it for the
// unacknowledged limit; the write time-out, far longer, cuts no one here. Of one reply that
// outlasts the limit, a client that takes less than a segment at a time (the kernel sends to it in
// window probes, whose acknowledgements it does not count as progress) gets every byte, while a
// client that takes nothing is cut at the limit, in the middle of the reply.
TEST_F(RestServer, AClientIsCutForTakingNothingOfWhatWaitsNeverForTakingLittle) {
  Bounds bounds;
  bounds.idle_timeout = 60s;
  bounds.unacknowledged_limit = 3s;
  start(Security::Insecure, bounds);
  add_scripted(0x4C, scripted_schema());
  add_large_logs(*devices);
  const std::string target = "/api/devices/4C/logs?count=24";
  const std::string body = plain(target);
  ASSERT_GT(body.size(), 70'000u);
  RawClient slow(probe_.port.load(), true);
  RawClient stalled(probe_.port.load(), true);
  for (RawClient* c : {&slow, &stalled}) {
    testkit::shrink_send_buffer(testkit::accepted_end(c->fd()));
    c->send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::string got;
  // About 12 KB/s: twice the limit for the reply.
  EXPECT_TRUE(read_slowly(
      slow, got, [&] { return got.ends_with(body); }, 256, 20ms))
      << "the slow reader was cut after " << got.size() << " bytes";
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 3s) << "the reply outlasted the limit";
  std::string rest;
  EXPECT_TRUE(stalled.read_to_close(rest)) << "the client that takes nothing is cut";
  EXPECT_LT(rest.size(), got.size()) << "in the middle of its reply";
}

// The write time-outs cut a client that takes nothing, not one that takes bytes slowly: a reply
// and a websocket message that need several times their time-outs to go out, read a little at a
// time through a small window (and small buffers on the server's side), arrive whole.
TEST_F(RestServer, ASlowButSteadyReaderGetsAWholeReplyAndAWholeMessage) {
  Bounds bounds;
  bounds.idle_timeout = 1s;
  bounds.stream_write_timeout = 1s;
  bounds.stream_idle_timeout = 60s;  // no ping: the raw reader below answers none
  start(Security::Insecure, bounds);
  add_scripted(0x4C, scripted_schema());
  add_large_logs(*devices);
  hct::Link& link = add_scripted(0x46, scripted_schema());
  {
    RawClient c(probe_.port.load(), true);
    testkit::shrink_send_buffer(testkit::accepted_end(c.fd()));
    c.send("GET " + std::string(LARGE_LOGS) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_slowly(c, got, [] { return false; })) << "read to the end";
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 1s) << "the reply outlasted the time-out";
    const std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got.substr(0, 200);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(got.size() - end - 4) + "\r\n"),
              std::string::npos)
        << "the whole body, " << got.size() - end - 4 << " bytes";
  }
  std::unique_ptr<RawClient> slow = stalled_listener(probe_.port.load());
  // Subscribed once an item has come through.
  std::string got;
  for (std::uint16_t n = 0; n < 100 && ws_messages(got).empty(); ++n) {
    publish_blob(link, n);
    slow->read_some(got, 50ms);
  }
  ASSERT_FALSE(ws_messages(got).empty());
  testkit::shrink_send_buffer(testkit::accepted_end(slow->fd()));
  const std::string big(400'000, 'y');
  ASSERT_TRUE(rt::block_on(link.device.send_msg(BLOB_KEY, VarKeyKind::Key8,
                                                velloc_rpc::header::SeqNum::seq2(999), big)));
  const auto t0 = std::chrono::steady_clock::now();
  const auto whole = [&] {
    const std::vector<std::string> items = ws_messages(got);
    return !items.empty() && items.back().find(big) != std::string::npos;
  };
  EXPECT_TRUE(read_slowly(*slow, got, whole)) << "the stream was cut";
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 1s) << "the message outlasted the time-out";
}

// A listener that reads slowly behind a backlog cannot answer a ping before it has read all that
// was sent before it: it keeps its stream as long as it takes what waits for it, and answers each
// ping once it has read it (the time to answer runs from there). On a backlog that takes it three
// times the time to answer, every message arrives and the stream stays.
TEST_F(RestServer, ASlowListenerBehindABacklogKeepsItsStreamWhileItTakesItAndAnswersPings) {
  Bounds bounds;
  bounds.stream_idle_timeout = 1s;  // a ping every 0.5 s, to be answered within 0.5 s
  start(Security::Insecure, bounds);
  hct::Link& link = add_scripted(0x46, scripted_schema());
  const std::size_t before = live_streams();
  std::unique_ptr<RawClient> slow = stalled_listener(probe_.port.load());
  std::string got;
  std::size_t pings = 0;
  // Takes what has come whole off the front of `got`: messages counted, pings answered with a
  // masked pong (zero key) that echoes them.
  std::size_t messages = 0;
  const auto take_frames = [&] {
    std::string_view rest = got;
    for (const WsFrame& f : take_ws_frames(rest)) {
      if (f.opcode == 0x9) {
        ++pings;
        slow->send(std::string{'\x8A', static_cast<char>(0x80 | f.payload.size()), 0, 0, 0, 0} +
                   std::string(f.payload));
      } else if (f.opcode == 0x1 || f.opcode == 0x2) {
        ++messages;
      }
    }
    got.erase(0, got.size() - rest.size());
  };
  // Subscribed once an item has come through.
  for (std::uint16_t n = 0; n < 100 && messages == 0; ++n) {
    publish_blob(link, n);
    slow->read_some(got, 50ms);
    take_frames();
  }
  ASSERT_GT(messages, 0u);
  // The server's socket takes the whole backlog at once, so that each ping goes out behind it.
  const int server_end = testkit::accepted_end(slow->fd());
  const int sndbuf = 1 << 20;
  ASSERT_EQ(::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  const std::size_t backlog = 20;  // of 8 KB: 1.6 s at the pace below
  const std::size_t expected = messages + backlog;
  for (std::uint16_t n = 0; n < backlog; ++n)
    publish_blob(link, static_cast<std::uint16_t>(1000 + n));
  const auto t0 = std::chrono::steady_clock::now();
  char buf[1024];
  while (messages < expected) {
    const ssize_t n = ::recv(slow->fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the stream was cut after " << messages << " messages";
    got.append(buf, static_cast<std::size_t>(n));
    take_frames();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 1500ms) << "the backlog outlasted 3 answers";
  // Still its stream: the ping written behind the backlog comes now, and is answered at once, and
  // so is the next.
  const std::size_t pings_then = pings;
  for (int i = 0; i < 30 && pings < pings_then + 2; ++i) {
    if (slow->read_some(got, 100ms)) take_frames();
  }
  EXPECT_GE(pings, pings_then + 2);
  EXPECT_EQ(live_streams(), before + 1);
}

TEST_F(RestServer, AListenerThatFallsBehindTheSubscriptionGetsWhatWasSentThenTheEnd) {
  start(Security::Insecure);  // the write time-out is far longer than this test
  hct::Link& link = add_scripted(0x46, scripted_schema());
  const std::size_t before = live_streams();
  std::unique_ptr<RawClient> slow = stalled_listener(probe_.port.load());
  // Subscribed once an item has come through.
  std::string got;
  std::uint16_t n = 0;
  for (; n < 100 && ws_messages(got).empty(); ++n) {
    publish_blob(link, n);
    slow->read_some(got, 50ms);
  }
  ASSERT_FALSE(ws_messages(got).empty());
  // It stops reading while the device publishes far more than the sockets and the
  // subscription's 64 frames hold, then reads again.
  const std::uint16_t last = n + 200;
  for (; n <= last; ++n) publish_blob(link, n);
  std::string rest;
  EXPECT_TRUE(slow->read_to_close(rest)) << "the stream ends";
  const std::vector<std::string> items = ws_messages(got + rest);
  ASSERT_FALSE(items.empty());
  // What was sent before the lag, in order and whole; nothing after a gap.
  for (std::size_t i = 1; i < items.size(); ++i) {
    ASSERT_EQ(seq_no_of(items[i]), seq_no_of(items[i - 1]) + 1) << i;
  }
  EXPECT_EQ(items.back(), R"({"msg":")" + std::string(8000, 'x') + R"(","seq_no":)" +
                              std::to_string(seq_no_of(items.back())) + "}");
  EXPECT_LT(seq_no_of(items.back()) + 64, last);
  EXPECT_TRUE(live_streams_become(before));
}

// A client websocket frame of `opcode` with a one-byte payload, masked (by a zero key) as a
// client's must be.
std::string client_control_frame(std::uint8_t opcode) {
  return std::string{static_cast<char>(0x80 | opcode), static_cast<char>(0x81), 0, 0, 0, 0, 'x'};
}

TEST_F(RestServer, AListenerThatAnswersNoPingLosesItsStreamAndItsPlace) {
  Bounds bounds;
  bounds.stream_idle_timeout = 1s;
  bounds.max_connections = 3;
  start(Security::Insecure, bounds);
  add_device(0x7, "seven", DeviceInfo{}, true);
  const std::uint16_t port = probe_.port.load();
  const std::size_t before = live_streams();
  // One client reads (its websocket answers pings by itself); the others upgrade, then read
  // nothing while their kernels take what comes: one sends nothing either, the other sends pongs
  // and pings of its own all along.
  testing::WsClient reader(port, listen_target("7"));
  ASSERT_TRUE(reader.is_open());
  RawClient silent(port);
  RawClient chatty(port);
  for (RawClient* c : {&silent, &chatty}) {
    c->send("GET " + listen_target("7") + " HTTP/1.1\r\nHost: x\r\n" + std::string(HANDSHAKE) +
            "\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && c->read_some(head, 5s)) {
    }
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  }
  ASSERT_TRUE(live_streams_become(before + 3));
  {
    RawClient newcomer(port);
    EXPECT_TRUE(closed_at_once(newcomer)) << "the streams hold their places";
  }
  // Messages flow the whole time, a few a second: far less than the silent clients' sockets hold,
  // so that no write waits on them. The reader takes them.
  std::uint8_t n = 0;
  std::size_t got = 0;
  const auto for_a_while = [&](std::chrono::milliseconds span, const std::function<bool()>& until) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && !until()) {
      const auto next = std::chrono::steady_clock::now() + 50ms;
      publish(0, velloc_rpc::header::SeqNum::seq1(n), n);
      ++n;
      chatty.send(client_control_frame(0xA) + client_control_frame(0x9));
      if (reader.read(100ms)) ++got;
      std::this_thread::sleep_until(next);
    }
  };
  for_a_while(10s, [&] { return live_streams() == before + 1; });
  EXPECT_EQ(live_streams(), before + 1) << "the silent and chatty clients' streams ended";
  for (RawClient* c : {&silent, &chatty}) {
    std::string rest;
    EXPECT_TRUE(c->read_to_close(rest)) << "its connection is closed";
  }
  // The reader keeps its stream over several idle time-outs.
  const std::size_t got_before = got;
  for_a_while(3s, [] { return false; });
  EXPECT_TRUE(reader.is_open());
  EXPECT_EQ(live_streams(), before + 1);
  EXPECT_GT(got, got_before);
  EXPECT_TRUE(becomes_true([&] { return device_list_served(port); })) << "its place is free";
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
  // A stream the server ends (a frame that does not decode) closes with a close_notify.
  testing::TlsWsClient ended(probe_.port.load(), listen_target("7"),
                             devices->check_create_certs().cert_pem);
  ASSERT_TRUE(ended.is_open());
  m.reset();
  for (std::uint8_t n = 0; n < 100 && !m; ++n) {  // until it is subscribed
    publish(0, velloc_rpc::header::SeqNum::seq1(n), n);
    m = ended.read(50ms);
  }
  ASSERT_TRUE(m);
  rt::block_on(links_[0].device.send(velloc_rpc::host_client::RpcFrame{
      {velloc_rpc::header::VarKey(COUNT_KEY), velloc_rpc::header::SeqNum::seq1(9)}, {}}));
  EXPECT_TRUE(ended.ends_within(2s));
  EXPECT_TRUE(ended.told_of_close());
  EXPECT_TRUE(live_streams_become(before));
}

// Request ids as 36 '#', so that whole replies compare.
constexpr std::string_view MASKED_ID = "####################################";

std::string masked(std::string got) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (std::size_t at = 0; at + MASKED_ID.size() <= got.size(); ++at) {
    bool id = true;
    for (std::size_t i = 0; id && i < MASKED_ID.size(); ++i) {
      id = (i == 8 || i == 13 || i == 18 || i == 23) ? got[at + i] == '-' : hex(got[at + i]);
    }
    if (id) got.replace(at, MASKED_ID.size(), MASKED_ID);
  }
  return got;
}

// An HTTP/1.1 reply as the server writes it, its request id masked. `more` are the headers between
// the request id and the length; a reply to HEAD has no body.
std::string http1_reply(std::string_view status_line, std::string_view headers,
                        std::string_view body, std::string_view more = "", bool head = false) {
  return std::string(status_line) + "\r\n" + std::string(headers) +
         "x-request-id: " + std::string(MASKED_ID) + "\r\n" + std::string(more) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         (head ? std::string() : std::string(body));
}

std::string http1_error(std::string_view status_line, std::string_view message,
                        std::string_view more = "", bool head = false) {
  return http1_reply(status_line, "content-type: application/json\r\n",
                     error_body(MASKED_ID, message), more, head);
}

// The device list of a server that holds no device, in the cross-origin mode.
std::string http1_list(bool close) {
  return http1_reply("HTTP/1.1 200 OK",
                     "content-type: application/json\r\nAccess-Control-Allow-Origin: *\r\n", "[]",
                     close ? "Connection: close\r\n" : "");
}

constexpr std::string_view LAST_GET =
    "GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(RestServer, Http1RequestsAreAnsweredAsTheProtocolSays) {
  start(Security::Insecure, {}, true);
  const std::string close = "Connection: close\r\n";
  const std::string proxy = "POST /api/devices/1/proxy HTTP/1.1\r\nHost: x\r\n";
  const std::string big(2000, 'x');
  const std::string bad_type = "invalid content type: failed to convert header to a str";
  struct Case {
    std::string what;
    std::string request;
    std::string replies;
  };
  const Case cases[] = {
      {"HEAD: the head alone, the next request's reply follows it",
       "HEAD /api/devices HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(LAST_GET),
       http1_error("HTTP/1.1 405 Method Not Allowed", "Method Not Allowed", "", true) +
           http1_list(true)},
      {"a preflight's 204 has no length",
       "OPTIONS /api/devices HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(LAST_GET),
       "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: "
       "Accept-Encoding, Connection, Host, Origin, Referer, Sec-Fetch-Dest, Sec-Fetch-Mode, "
       "Sec-Fetch-Site, User-Agent, Content-Type\r\nAccess-Control-Max-Age: 86400\r\n"
       "x-request-id: " +
           std::string(MASKED_ID) + "\r\n\r\n" + http1_list(true)},
      {"a header block past the bound",
       "GET /api/devices HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20'000, 'a') + "\r\n\r\n",
       http1_error("HTTP/1.1 431 Request Header Fields Too Large",
                   "Request Header Fields Too Large", close)},
      {"a length and a transfer coding",
       proxy + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       http1_error("HTTP/1.1 400 Bad Request", "Bad Request", close)},
      {"bare LF line ends", "GET /api/devices HTTP/1.1\nHost: x\n\n",
       http1_error("HTTP/1.1 400 Bad Request", "Bad Request", close)},
      {"a control byte in a field the parser reads",
       "GET /api/devices HTTP/1.1\r\nHost: x\r\nUser-Agent: a\x01z\r\n\r\n",
       http1_error("HTTP/1.1 400 Bad Request", "Bad Request", close)},
      {"malformed chunks to a route that reads no body",
       "GET /api/devices HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       http1_error("HTTP/1.1 400 Bad Request", "Bad Request", close)},
      {"control bytes in the content type",
       proxy + "Content-Type: application/json\x01\r\nContent-Length: 2\r\n\r\n{}" + proxy +
           "Content-Type: \x7F\r\nContent-Length: 2\r\n" + close + "\r\n{}",
       http1_error("HTTP/1.1 400 Bad Request", bad_type) +
           http1_error("HTTP/1.1 400 Bad Request", bad_type, close)},
      {"connection tokens separated by blanks",
       "GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: keep-alive upgrade\r\n\r\n" +
           std::string(LAST_GET),
       http1_list(false) + http1_list(true)},
      {"an upgrade whose connection tokens are separated by blanks",
       "GET " + listen_target("1") +
           " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
       "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nx-request-id: " +
           std::string(MASKED_ID) + "\r\n\r\n"},
      {"an absolute-form target",
       "GET http://127.0.0.1:4444/api/devices HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       http1_list(true)},
      {"a target without its leading slash", "GET api/devices HTTP/1.1\r\nHost: x\r\n\r\n",
       http1_error("HTTP/1.1 400 Bad Request", "Bad Request", close)},
      {"* with a method other than OPTIONS", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       http1_error("HTTP/1.1 400 Bad Request", "Bad Request", close)},
      {"an authority-form target", "CONNECT 127.0.0.1:4444 HTTP/1.1\r\nHost: x\r\n\r\n",
       http1_error("HTTP/1.1 400 Bad Request", "Bad Request", close)},
      {"OPTIONS * names no endpoint",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(LAST_GET),
       http1_error("HTTP/1.1 404 Not Found", "Not Found") + http1_list(true)},
      {"one empty line before a request line is skipped", "\r\n" + std::string(LAST_GET),
       http1_list(true)},
      {"an empty line after a chunked body, before the next request",
       "GET /api/devices HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"
       "\r\n" +
           std::string(LAST_GET),
       http1_list(false) + http1_list(true)},
      {"two empty lines", "\r\n\r\n" + std::string(LAST_GET),
       http1_error("HTTP/1.1 400 Bad Request", "Bad Request", close)},
      {"two Host fields", "GET /api/devices HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       http1_error("HTTP/1.1 400 Bad Request", "Bad Request", close)},
      {"a body to a route that reads none is dropped",
       "GET /api/devices HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + big +
           std::string(LAST_GET),
       http1_list(false) + http1_list(true)},
      {"a body to no route",
       "POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + big +
           std::string(LAST_GET),
       http1_error("HTTP/1.1 404 Not Found", "Not Found") + http1_list(true)},
      {"a body to a route that reads one",
       proxy + "Content-Length: 2000\r\n" + close + "\r\n" + big,
       http1_error("HTTP/1.1 400 Bad Request", "request body exceeded maximum size of 1024 bytes",
                   close)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(probe_.port.load());
    client.send(c.request);
    std::string got;
    EXPECT_TRUE(client.read_to_close(got));
    EXPECT_EQ(masked(got), c.replies);
  }
}

TEST_F(RestServer, Http1BodiesAreAskedForOnlyByRoutesThatReadThem) {
  start(Security::Insecure, {}, true);
  // The handler's own refusal, with the cross-origin mode's header.
  const std::string bad_device =
      http1_reply("HTTP/1.1 400 Bad Request",
                  "Access-Control-Allow-Origin: *\r\ncontent-type: application/json\r\n",
                  error_body(MASKED_ID, "Bad device ID"));
  const std::string record = R"({"path":"a","req_key":"0","resp_key":"0","seq_no":0,"body":null})";
  // The proxy route reads its body: it is asked for, then answered.
  RawClient c(probe_.port.load());
  c.send(
      "POST /api/devices/zz/proxy HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(record.size()) + "\r\n\r\n");
  std::string got;
  ASSERT_TRUE(c.read_some(got, 5s));
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(record);
  got.clear();
  ASSERT_TRUE(c.read_some(got, 5s));
  EXPECT_EQ(masked(got), bad_device);
  // The device list reads none: answered at once, and the connection ends, its body never sent.
  c.send(
      "GET /api/devices HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n"
      "\r\n");
  got.clear();
  EXPECT_TRUE(c.read_to_close(got));
  EXPECT_EQ(masked(got), http1_list(true));
  // A long body to it is not read to its end: the reply comes, and the connection ends.
  RawClient d(probe_.port.load());
  d.send("GET /api/devices HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
         std::string(100'000, 'x'));
  got.clear();
  EXPECT_TRUE(d.read_to_close(got));
  EXPECT_EQ(masked(got), http1_list(true));
}

// A request whose body's end is not plain from its head is refused whole: what follows its head is
// neither read as its body nor run as the next request. Here that is a publish to the device's LED.
TEST_F(RestServer, Http1FramingThatCouldHideARequestIsRefusedAndEndsTheConnection) {
  start(Security::Insecure);
  hct::Link& link = add_scripted(0x46, scripted_schema());
  const std::string hidden =
      http1_post("/api/devices/46/publish",
                 R"({"path":"dev/led","topic_key":"0807060504030201","seq_no":9,"body":9})");
  const std::string hidden_length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  struct Case {
    std::string what;
    std::string fields;  // the outer request's framing
    std::string body;    // what it sends before the hidden request
    std::string version = "1.1";
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", ""},
      {"identity", "Transfer-Encoding: identity\r\n", ""},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", ""},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", ""},
      {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", ""},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", "0\r\n\r\n"},
      {"a coding the server does not implement", "Transfer-Encoding: gzip, chunked\r\n",
       "0\r\n\r\n"},
      {"codings in two fields", "Transfer-Encoding: gzip\r\n" + chunked, "0\r\n\r\n"},
      {"chunked in two fields", chunked + chunked, "0\r\n\r\n"},
      {"a coding and a length", "Transfer-Encoding: gzip\r\n" + hidden_length, ""},
      {"a length, then chunked", hidden_length + chunked, "0\r\n\r\n"},
      {"chunked, then a length", chunked + hidden_length, "0\r\n\r\n"},
      {"two lengths", "Content-Length: 0\r\n" + hidden_length, ""},
      {"a list of two lengths", "Content-Length: 0, " + std::to_string(hidden.size()) + "\r\n", ""},
      {"a blank before the colon", "Transfer-Encoding : chunked\r\n", "0\r\n\r\n"},
      {"a coding from an HTTP/1.0 client", "Connection: keep-alive\r\n" + chunked, "0\r\n\r\n",
       "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(probe_.port.load());
    client.send("POST /api/devices/46/publish HTTP/" + c.version + "\r\nHost: x\r\n" + c.fields +
                "\r\n" + c.body + hidden);
    std::string got;
    EXPECT_TRUE(client.read_to_close(got));
    if (c.version == "1.1") {
      EXPECT_EQ(masked(got),
                http1_error("HTTP/1.1 400 Bad Request", "Bad Request", "Connection: close\r\n"));
    } else {
      // Read and answered as a request without a body; nothing after it.
      EXPECT_TRUE(got.starts_with("HTTP/1.0 400 Bad Request\r\n")) << got;
      EXPECT_EQ(got.find("HTTP/", 1), std::string::npos) << got;
    }
    EXPECT_FALSE(device_next(link.device, 100ms)) << "the hidden request ran";
  }
  // The same request framed soundly runs.
  RawClient client(probe_.port.load());
  client.send(hidden);
  std::string got;
  EXPECT_TRUE(client.read_to_close(got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(device_next(link.device, 5s));
}

// An HTTP/2 client on nghttp2 over a blocking loopback socket: it sends its requests, then reads
// until every stream has closed or the server goes.
class H2Client {
 public:
  struct Reply {
    std::map<std::string, std::string> headers;  // ":status" among them
    std::string body;
    std::uint32_t error = 0;  // the stream's end: 0, or the code it was reset with
  };

  explicit H2Client(std::uint16_t port) : socket_(port) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  std::int32_t request(const H2Fields& fields, std::string body = {}) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto pending = std::make_unique<Pending>(Pending{std::move(body), 0});
    nghttp2_data_provider provider{};
    provider.source.ptr = pending.get();
    provider.read_callback = read_body;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                               pending->body.empty() ? nullptr : &provider, nullptr);
    pending_[id] = std::move(pending);
    replies_[id];
    ++open_;
    return id;
  }

  // Every stream's reply; false when the server went quiet or closed first.
  bool run() {
    char buf[16384];
    for (;;) {
      const std::uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
        socket_.send(std::string_view(reinterpret_cast<const char*>(data), n));
      }
      if (open_ == 0) return true;
      const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), n) < 0) {
        return false;
      }
    }
  }

  const Reply& reply(std::int32_t id) const { return replies_.at(id); }

 private:
  struct Pending {
    std::string body;
    std::size_t sent;
  };

  static H2Client& of(void* user) { return *static_cast<H2Client*>(user); }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* p = static_cast<Pending*>(source->ptr);
    const std::size_t n = std::min(length, p->body.size() - p->sent);
    std::memcpy(buf, p->body.data() + p->sent, n);
    p->sent += n;
    if (p->sent == p->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    of(user).replies_[frame->hd.stream_id].headers.emplace(
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    of(user).replies_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    of(user).replies_[id].error = error;
    --of(user).open_;
    return 0;
  }

  RawClient socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Pending>> pending_;
  std::map<std::int32_t, Reply> replies_;
  std::size_t open_ = 0;  // streams not closed yet
};

TEST_F(RestServer, Http2RequestsAreAnsweredAsTheProtocolSays) {
  start(Security::Insecure);
  const std::string record = R"({"path":"a","req_key":"0","resp_key":"0","seq_no":0,"body":null})";
  const std::string big_value(20'000, 'a');
  struct Case {
    std::string what;
    H2Fields fields;
    std::string body;
    std::string status;
    std::string message;  // of the error body; the list when empty
  };
  const auto get = [](std::string_view method, std::string_view path) {
    return H2Fields{{":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "x"}};
  };
  const auto with = [](H2Fields fields, std::string_view name, std::string_view value) {
    fields.emplace_back(name, value);
    return fields;
  };
  const std::vector<Case> cases = {
      {"HEAD: headers alone", get("HEAD", "/api/devices"), "", "405", ""},
      {"a header list past the bound", with(get("GET", "/api/devices"), "x-big", big_value), "",
       "431", "Request Header Fields Too Large"},
      {"a body to a route that reads none", get("GET", "/api/devices"), std::string(2000, 'x'),
       "200", ""},
      {"a body to no route", get("POST", "/api/nothing"), std::string(2000, 'x'), "404",
       "Not Found"},
      {"a body to a route that reads one", get("POST", "/api/devices/zz/proxy"),
       std::string(2000, 'x'), "400", "request body exceeded maximum size of 1024 bytes"},
      {"a record read before the device", get("POST", "/api/devices/zz/proxy"), record, "400",
       "Bad device ID"},
      {"a control byte in the content type",
       with(get("POST", "/api/devices/zz/proxy"), "content-type", "application/json\x01"), record,
       "400", "invalid content type: failed to convert header to a str"},
  };
  H2Client client(probe_.port.load());
  std::vector<std::int32_t> ids;
  for (const Case& c : cases) ids.push_back(client.request(c.fields, c.body));
  ASSERT_TRUE(client.run());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const H2Client::Reply& r = client.reply(ids[i]);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.headers.count(":status") ? r.headers.at(":status") : "", c.status);
    if (c.fields[0].second == "HEAD") {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.count("content-length") ? r.headers.at("content-length") : "", "93");
    } else if (c.message.empty()) {
      EXPECT_EQ(r.body, "[]");
    } else {
      EXPECT_EQ(masked(r.body), error_body(MASKED_ID, c.message));
    }
  }
}

}  // namespace
}  // namespace tarnwick::api::rest
