// The socket API server in this process, over loopback, plain and TLS, against devices on
// in-memory links that the tests script, with a real registry in a temporary folder.

#include "tarnwick/api/tarnsock/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "rt/mpsc.h"
#include "rt/race.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/listener_testing.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/api/tarnsock/frame_cutter.h"
#include "tarnwick/api/tcp_peer.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_testing.h"
#include "tarnwick/state/uuid7.h"
#include "tarnwick/stopper_testing.h"
#include "testkit/files.h"
#include "testkit/sockets.h"
#include "testkit/watchdog.h"
#include "velloc_rpc/host_client/testing.h"

namespace tarnwick::api::tarnsock {
namespace {

namespace fs = std::filesystem;
namespace hct = velloc_rpc::host_client::testing;
namespace standard_icd = velloc_rpc::standard_icd;
using namespace tarnwick_api_icd::tarnsock;
using namespace std::chrono_literals;
using config::file::Security;
using testing::Bytes;
using testing::TestClient;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarHeader;
using velloc_rpc::header::VarKey;
using velloc_rpc::header::VarKeyKind;
using velloc_rpc::host_client::EndpointReport;
using velloc_rpc::host_client::RpcFrame;
using velloc_rpc::host_client::SchemaReport;
using velloc_rpc::host_client::TopicReport;
using velloc_schema::key::key_for;
using velloc_schema::schema::named_type_of;
using velloc_schema::schema::owned::OwnedNamedType;

const Key ECHO_KEY = key_for<std::uint32_t>("dev/echo");
const Key LED_KEY = key_for<std::uint8_t>("dev/led");
const Key COUNT_KEY = key_for<std::uint8_t>("dev/count");

template <class T>
OwnedNamedType ty() {
  return OwnedNamedType::from(named_type_of<T>());
}

// The scripted devices' interface: "dev/echo" (u32 to u32), device-bound "dev/led" (u8),
// host-bound "dev/count" (u8).
SchemaReport device_schema() {
  SchemaReport r;
  r.endpoints.push_back(
      EndpointReport{"dev/echo", ECHO_KEY, ty<std::uint32_t>(), ECHO_KEY, ty<std::uint32_t>()});
  r.topics_in.push_back(TopicReport{"dev/led", LED_KEY, ty<std::uint8_t>()});
  r.topics_out.push_back(TopicReport{"dev/count", COUNT_KEY, ty<std::uint8_t>()});
  return r;
}

template <class T>
Bytes enc(const T& v) {
  Bytes out;
  velloc::ser::serialize_into(out, v);
  return out;
}

// Answers every request by echoing its body under the response key, until the link ends.
rt::awaitable<void> echo_device(hct::ScriptedDevice& device) {
  while (auto r = co_await device.next()) {
    RpcFrame reply{{VarKey(ECHO_KEY).shrunk_to(r->header.key.kind()), r->header.seq_no}, r->body};
    co_await device.send(reply);
  }
}

// Two network namespaces of the test's own, joined by a veth pair: the server's end at SERVER_IP,
// the client's at CLIENT_IP. Made with iproute2, and deleted with everything in them when this
// goes.
class NetnsLink {
 public:
  static constexpr const char* SERVER_IP = "10.231.0.1";
  static constexpr const char* CLIENT_IP = "10.231.0.2";

  // Nothing, and the reason in `why`, where they cannot be made (not root, no iproute2, no
  // namespaces).
  static std::unique_ptr<NetnsLink> make(std::string& why) {
    if (::geteuid() != 0) {
      why = "network namespaces need root";
      return nullptr;
    }
    static std::atomic<int> made{0};
    const std::string tag = "tarnsock" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    std::unique_ptr<NetnsLink> link(new NetnsLink(tag + "-server", tag + "-client"));
    const std::string& s = link->server_;
    const std::string& c = link->client_;
    for (const std::string& command :
         {"ip netns add " + s, "ip netns add " + c,
          "ip -n " + s + " link add vs type veth peer name vc netns " + c,
          "ip -n " + s + " addr add " + SERVER_IP + "/30 dev vs",
          "ip -n " + c + " addr add " + CLIENT_IP + "/30 dev vc", "ip -n " + s + " link set vs up",
          "ip -n " + c + " link set vc up"}) {
      if (!run(command)) {
        why = "cannot make network namespaces here: " + command + " failed";
        return nullptr;
      }
    }
    return link;
  }
  ~NetnsLink() {
    run("ip netns del " + server_);
    run("ip netns del " + client_);
  }
  NetnsLink(const NetnsLink&) = delete;
  NetnsLink& operator=(const NetnsLink&) = delete;

  // `f()` with the calling thread in the server's, or the client's, namespace: the sockets it
  // makes are there.
  template <class F>
  auto in_server(F&& f) {
    return in(server_, f);
  }
  template <class F>
  auto in_client(F&& f) {
    return in(client_, f);
  }
  // The client's end goes down: it acknowledges nothing more, and sends nothing.
  bool cut_client() { return run("ip -n " + client_ + " link set vc down"); }

 private:
  NetnsLink(std::string server, std::string client)
      : server_(std::move(server)), client_(std::move(client)) {}

  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  template <class F>
  static auto in(const std::string& name, F& f) {
    struct Entered {
      int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int there;
      ~Entered() {
        ::setns(home, CLONE_NEWNET);
        ::close(home);
        ::close(there);
      }
    } entered{.there = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC)};
    if (::setns(entered.there, CLONE_NEWNET) != 0) {
      throw std::runtime_error("cannot enter network namespace " + name);
    }
    return f();
  }

  std::string server_;
  std::string client_;
};

// A running server on a port of its own, its registry, and its scripted devices.
class ServerTest : public ::testing::TestWithParam<Security> {
 protected:
  void SetUp() override {
    capture_.emplace("tarnwick::api::tarnsock");
    start(Bounds{});
  }
  void TearDown() override {
    stop();
    // Only once nothing of the server traces any more.
    capture_.reset();
  }

  void start(Bounds bounds) {
    ServeOptions options;
    options.bounds = bounds;
    options.hooks = probe_.hooks();
    options.hooks.handshake_timeout = 2s;
    options.hooks.on_unbound = on_unbound_;
    if (open_reserve_) options.hooks.open_reserve = open_reserve_;
    config::file::SdkTcpSocket settings;
    settings.security = GetParam();
    settings.listener.form = config::file::Listener::LocalOnly{port_};
    if (netns_) {
      // In the server's namespace, at its end of the link, with a leaf for that address.
      const IpAddress at = boost::asio::ip::make_address(NetnsLink::SERVER_IP);
      settings.listener.form = config::file::Listener::Global{{at, port_}};
      options.hooks.local_ips = [at] { return std::vector<IpAddress>{at}; };
      options.hooks.around_open = [this](const std::function<void()>& open) {
        netns_->in_server(open);
      };
    }
    stop_ = std::make_unique<rt::WaitQueue>();
    listener_.emplace(rt::spawn(rt::race(stop_->wait(), serve(devices, settings, options))));
    probe_.wait_bound();
    ca_pem = devices->check_create_certs().cert_pem;
  }

  // The server again, with other bounds (the registry and its devices stay).
  void restart(Bounds bounds) {
    stop_->close();
    rt::block_on(listener_->join());
    start(bounds);
  }
  void wait_idle() {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (live_counts().connections + live_counts().handlers + live_counts().streams > 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
  }

  void stop() {
    stop_->close();
    rt::block_on(listener_->join());
    for (auto& link : links_) link.client.close();
    // Every connection of the test has ended before its registry goes.
    wait_idle();
    // The echo tasks use their links in place: they end (their links closed) before the links
    // move.
    for (auto& t : echo_tasks_) rt::block_on(t.join());
    for (auto& link : links_) hct::keep_alive(std::move(link));
  }

  TestClient client() {
    return GetParam() == Security::Insecure ? TestClient::plain(probe_.port.load())
                                            : TestClient::tls(probe_.port.load(), ca_pem);
  }
  // A connection the server has closed: with TLS, it said so (close_notify) before.
  bool told_of_close(const TestClient& c) const {
    return GetParam() == Security::Insecure || c.told_of_close();
  }

  // A device managed with `client` as its live connection, named `name`.
  hct::Link& add_device(std::uint64_t serial, std::string name = "dev",
                        SchemaReport schema = device_schema()) {
    links_.push_back(hct::make_link());
    hct::Link& link = links_.back();
    rt::block_on([&]() -> rt::awaitable<void> {
      const DeviceInfo info{std::nullopt, "Maker", "Thing " + std::to_string(serial)};
      const auto id = co_await devices->register_observed(info);
      observed_[serial] = *id;
      co_await devices->mark_connecting(*id);
      co_await devices->mark_managed(serial, info, *id, name, schema, link.client);
    }());
    return link;
  }
  void run_echo(hct::Link& link) { echo_tasks_.push_back(rt::spawn(echo_device(link.device))); }
  // The device's connection ends and it is marked disconnected, as device management does.
  void disconnect(hct::Link& link, std::uint64_t serial) {
    link.client.close();
    rt::block_on(devices->mark_disconnected(serial, observed_.at(serial)));
  }

  testkit::TempDir dir_{"tarnsock_test"};
  std::shared_ptr<state::Devices> devices =
      state::Devices::open(dir_.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
  std::string ca_pem;
  api::testing::ListenerProbe probe_;
  std::unique_ptr<rt::WaitQueue> stop_;
  std::optional<rt::JoinHandle<std::variant<std::monostate, std::monostate>>> listener_;
  std::deque<hct::Link> links_;
  std::vector<rt::JoinHandle<void>> echo_tasks_;
  std::optional<hct::LogCapture> capture_;
  std::map<std::uint64_t, velloc::Uuid> observed_;
  // For the next start: the port to listen on (0: any), and the listener's hooks.
  std::uint16_t port_ = 0;
  std::function<void()> on_unbound_;
  std::function<int()> open_reserve_;
  // For the next start: the server listens in a network namespace of this link.
  std::unique_ptr<NetnsLink> netns_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ServerTest,
                         ::testing::Values(Security::Insecure, Security::TlsSelfSigned),
                         [](const auto& info) {
                           return info.param == Security::Insecure ? "Plain" : "Tls";
                         });

TEST_P(ServerTest, QueryEndpointsAnswerFromTheRegistry) {
  add_device(0x100, "  spaced\tname\t");
  add_device(0xFF, "\xe3\x80\x80wide\xc2\xa0");
  const state::Serial64 s100 = state::Serial64::from_u64(0x100);
  std::vector<velloc::Uuid> ids;
  for (const char* line : {"A", "B", "C"}) {
    LogEntry e = LogEntry::create(line);
    ids.push_back(e.id);
    rt::block_on(devices->record_log(0x100, e));
  }
  const TopicReport count = device_schema().topics_out[0];
  rt::block_on(devices->record_topic_out(0x100, state::new_uuid_v7(), count, {1}));
  rt::block_on(devices->record_topic_out(0x100, state::new_uuid_v7(), count, {2, 9}));
  TestClient c = client();

  EXPECT_EQ(c.call<PingEndpoint>(0), 0u);
  EXPECT_EQ(c.call<PingEndpoint>(0xffffffff), 0xffffffffu);
  const auto list = c.call<GetDevicesEndpoint>({});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (DeviceData{0xFF, "wide", true, "Maker", "Thing 255"}));
  EXPECT_EQ(list[1], (DeviceData{0x100, "spaced\tname", true, "Maker", "Thing 256"}));
  EXPECT_EQ(devices->get_device(s100)->name, "  spaced\tname\t");  // the record is unchanged

  EXPECT_FALSE(c.call<GetSchemasEndpoint>(7));
  EXPECT_EQ(c.call<GetSchemasEndpoint>(0x100), device_schema());

  const auto log = [&](std::size_t i, const char* text) { return Log{Uuidv7{ids[i].bytes}, text}; };
  using Logs = std::vector<Log>;
  EXPECT_FALSE(c.call<GetLogsEndpoint>({7, 10}));
  EXPECT_EQ(c.call<GetLogsEndpoint>({0xFF, 10}), Logs{});
  EXPECT_EQ(c.call<GetLogsEndpoint>({0x100, 0}), Logs{});
  EXPECT_EQ(c.call<GetLogsEndpoint>({0x100, 2}), (Logs{log(1, "B"), log(2, "C")}));
  const auto range = [&](LogAnchor anchor, Direction d) {
    return c.call<GetLogsRangeEndpoint>({0x100, anchor, d, 10});
  };
  EXPECT_EQ(range(Uuidv7{ids[1].bytes}, Direction::Before), (Logs{log(0, "A")}));
  EXPECT_EQ(range(Uuidv7{ids[1].bytes}, Direction::After), (Logs{log(2, "C")}));
  EXPECT_EQ(range(Uuidv7{ids[2].bytes}, Direction::Before), (Logs{log(1, "B"), log(0, "A")}));
  EXPECT_EQ(range(UnixMsTs{0}, Direction::After).value().size(), 3u);
  EXPECT_FALSE(c.call<GetLogsRangeEndpoint>({7, UnixMsTs{0}, Direction::After, 10}));

  const auto topics = c.call<GetTopicsEndpoint>({0x100, "dev/count", COUNT_KEY, 10});
  ASSERT_TRUE(topics);
  ASSERT_EQ(topics->size(), 2u);
  EXPECT_EQ((*topics)[0].msg, (Bytes{1}));
  EXPECT_EQ((*topics)[1].msg, (Bytes{2, 9}));
  EXPECT_EQ(c.call<GetTopicsEndpoint>({0x100, "dev/coun", COUNT_KEY, 10}), std::vector<TopicMsg>{});
  EXPECT_FALSE(c.call<GetTopicsEndpoint>({7, "dev/count", COUNT_KEY, 10}));
}

TEST_P(ServerTest, FramingRules) {
  hct::LogCapture& capture = *capture_;
  TestClient c = client();
  const auto ping = [](std::uint32_t v, SeqNum seq) {
    return testing::request_frame(VarHeader{VarKey(PingEndpoint::REQ_KEY), seq}, enc(v));
  };
  // Two requests in one write are answered in turn; a 2-byte sequence number comes back as such.
  Bytes two = ping(1, SeqNum::seq1(1));
  const Bytes second = ping(2, SeqNum::seq2(300));
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(c.send_raw(two));
  std::vector<std::uint32_t> seqs;
  for (int i = 0; i < 2; ++i) {
    auto r = c.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.key.kind(), VarKeyKind::Key8);
    if (r->header.seq_no.value() == 300) {
      EXPECT_EQ(r->header.seq_no.kind(), velloc_rpc::header::SeqNumKind::Seq2);
    }
    seqs.push_back(r->header.seq_no.value());
  }
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 300}));
  // A request split over several writes; extra bytes after the body are ignored.
  Bytes body = enc(std::uint32_t{5});
  body.push_back(0xEE);
  const Bytes split =
      testing::request_frame(VarHeader{VarKey(PingEndpoint::REQ_KEY), SeqNum::seq1(3)}, body);
  for (std::uint8_t b : split) {
    ASSERT_TRUE(c.send_raw(std::span(&b, 1)));
    std::this_thread::sleep_for(1ms);
  }
  auto r = c.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, enc(std::uint32_t{5}));
  // Dropped without a reply, the connection going on: a lone 0x00, a frame without a header, a
  // 4-byte key, an unknown key, a body that does not decode.
  const Bytes lone{0x00};
  ASSERT_TRUE(c.send_raw(lone));
  ASSERT_TRUE(c.send_raw(Bytes{0x02, 0x0F, 0x00}));
  ASSERT_TRUE(c.send_frame(
      VarHeader{VarKey(PingEndpoint::REQ_KEY).shrunk_to(VarKeyKind::Key4), SeqNum::seq1(4)},
      enc(std::uint32_t{1})));
  ASSERT_TRUE(c.send_frame(VarHeader{VarKey(Key::from_u64(42)), SeqNum::seq1(5)}, {}));
  ASSERT_TRUE(c.send_frame(VarHeader{VarKey(GetLogsEndpoint::REQ_KEY), SeqNum::seq1(6)}, {}));
  EXPECT_EQ(c.call<PingEndpoint>(9, SeqNum::seq1(7)), 9u);
  const auto lines = capture.lines();
  const auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARN Discarding bad message (cobs)") &&
           l.find("discarded=U64:1") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARN Discarding bad message (rpc)");
  }));
  EXPECT_TRUE(has("ERROR Bad req?"));
}

TEST_P(ServerTest, TheOneMebibyteRule) {
  {
    // 1,048,576 bytes without a delimiter, then the delimiter: still decoded (as bad COBS here).
    TestClient c = client();
    ASSERT_TRUE(c.send_raw(Bytes(FrameCutter::MAX_CARRIED, 0x55)));
    ASSERT_TRUE(c.send_raw(Bytes{0x00}));
    EXPECT_EQ(c.call<PingEndpoint>(1), 1u);
  }
  {
    // One byte more ends the connection.
    TestClient c = client();
    ASSERT_TRUE(c.send_raw(Bytes(FrameCutter::MAX_CARRIED + 1, 0x55)));
    EXPECT_TRUE(c.closed_by_server());
  }
}

ProxyRequest echo_request(std::uint64_t serial, std::uint32_t seq_no, std::uint32_t value) {
  return ProxyRequest{serial, "dev/echo", ECHO_KEY, ECHO_KEY, seq_no, enc(value)};
}
ProxyResponse hub(const char* reason) { return ProxyResponse{HubError{reason}}; }
PublishResponse refused(const char* reason) { return PublishResponse{PublishFailed{reason}}; }

// The endpoint rows of a device, oldest first, as "key seq_no body" with the pair id's index.
std::vector<std::string> endpoint_rows(const state::Devices& devices, std::uint64_t serial) {
  auto rows = devices.most_recent_history(devices.tables().endpoints,
                                          state::Serial64::from_u64(serial), 100);
  // In the order they were recorded.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first.msg_id < b.first.msg_id; });
  std::vector<velloc::Uuid> pairs;
  std::vector<std::string> out;
  for (const auto& [key, body] : rows) {
    auto at = std::find(pairs.begin(), pairs.end(), key.pair_id);
    if (at == pairs.end()) at = pairs.insert(pairs.end(), key.pair_id);
    out.push_back("pair" + std::to_string(at - pairs.begin()) + " " + key.path + " " +
                  (key.key == ECHO_KEY                  ? "echo"
                   : key.key == standard_icd::ERROR_KEY ? "error"
                                                        : "?") +
                  " " + std::to_string(key.seq_no) + " " + std::to_string(body.size()));
  }
  return out;
}

TEST_P(ServerTest, ProxyFailuresInTheirOrder) {
  disconnect(add_device(1), 1);
  hct::Link& live = add_device(2);
  run_echo(live);
  // Closed by the device but not yet marked disconnected: the client is still the live one.
  add_device(3).client.close();
  const ProxyRequest no_endpoint{2, "dev/echo", ECHO_KEY, LED_KEY, 1, enc(std::uint32_t{1})};
  const ProxyRequest malformed{2, "dev/echo", ECHO_KEY, ECHO_KEY, 1, Bytes{0x80}};
  struct Case {
    const char* what;
    ProxyRequest req;
    ProxyResponse want;
  };
  const Case cases[] = {
      {"unknown device", echo_request(9, 1, 1), hub("Device not found")},
      {"disconnected, before the endpoint and body checks",
       ProxyRequest{1, "nowhere", LED_KEY, LED_KEY, 1, Bytes{0x80}}, hub("Connection not found")},
      {"response key differs", no_endpoint, hub("Endpoint not found")},
      {"body does not decode", malformed, hub("Malformed request body")},
      {"connection gone", echo_request(3, 1, 1), hub("Connection Closed")},
      {"answered", echo_request(2, 70000, 5),
       ProxyResponse{DeviceReply{ECHO_KEY, 70000, enc(std::uint32_t{5})}}},
  };
  TestClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(c.call<ProxyEndpoint>(k.req), k.want);
  }
  // Only requests that passed the checks are in the history; an answered one with its reply
  // under the same pair id.
  EXPECT_EQ(endpoint_rows(*devices, 2), (std::vector<std::string>{"pair0 dev/echo echo 70000 1",
                                                                  "pair0 dev/echo echo 70000 1"}));
  EXPECT_EQ(endpoint_rows(*devices, 3), (std::vector<std::string>{"pair0 dev/echo echo 1 1"}));
}

TEST_P(ServerTest, ProxyDeviceErrorsClosedConnectionsAndCollidingSequenceNumbers) {
  hct::Link& dev = add_device(3);
  TestClient c = client();
  // The request is recorded before it is sent: its row is there while the device holds it.
  ASSERT_TRUE(c.send<ProxyEndpoint>(SeqNum::seq1(1), echo_request(3, 255, 7)));
  auto held = rt::block_on(dev.device.next());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->header.seq_no.kind(), velloc_rpc::header::SeqNumKind::Seq1);
  EXPECT_EQ(endpoint_rows(*devices, 3), (std::vector<std::string>{"pair0 dev/echo echo 255 1"}));
  // Another request under the same seq_no, to the same device, is refused while it waits.
  EXPECT_EQ(c.call<ProxyEndpoint>(echo_request(3, 255, 8), SeqNum::seq1(2)),
            hub("Sequence number in use"));
  // The device answers with its error reply: tag 1, and the encoded error in the history.
  rt::block_on(dev.device.error(*held, VarKeyKind::Key8, standard_icd::UnknownKey{}));
  auto r = c.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(*velloc::de::from_bytes<ProxyResponse>(r->body),
            (ProxyResponse{DeviceErrorReply{standard_icd::ERROR_KEY, 255,
                                            standard_icd::WireError{standard_icd::UnknownKey{}}}}));
  // An error reply that does not decode.
  ASSERT_TRUE(c.send<ProxyEndpoint>(SeqNum::seq2(3), echo_request(3, 256, 1)));
  held = rt::block_on(dev.device.next());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->header.seq_no.kind(), velloc_rpc::header::SeqNumKind::Seq2);
  RpcFrame bad{{VarKey(standard_icd::ERROR_KEY), held->header.seq_no}, {0x07}};
  rt::block_on(dev.device.send(bad));
  r = c.next();
  EXPECT_EQ(*velloc::de::from_bytes<ProxyResponse>(r->body), hub("Velloc error: DeCustom"));
  // The device goes while a request waits: "Connection Closed", the request alone recorded.
  ASSERT_TRUE(c.send<ProxyEndpoint>(SeqNum::seq4(4), echo_request(3, 65536, 1)));
  held = rt::block_on(dev.device.next());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->header.seq_no.kind(), velloc_rpc::header::SeqNumKind::Seq4);
  dev.client.close();
  r = c.next();
  EXPECT_EQ(*velloc::de::from_bytes<ProxyResponse>(r->body), hub("Connection Closed"));
  // Each request was recorded before it was sent, and the refused one, never sent, not at all;
  // the error reply under its request's pair.
  EXPECT_EQ(endpoint_rows(*devices, 3),
            (std::vector<std::string>{"pair0 dev/echo echo 255 1", "pair0 dev/echo error 255 1",
                                      "pair1 dev/echo echo 256 1", "pair2 dev/echo echo 65536 1"}));
}

TEST_P(ServerTest, ADeviceManagedAgainIsCheckedAgainstItsNewReport) {
  hct::Link& first = add_device(12);
  run_echo(first);
  TestClient c = client();
  EXPECT_EQ(c.call<ProxyEndpoint>(echo_request(12, 1, 1)).index(), 0u);
  // The device comes back on a new connection, without its echo endpoint.
  disconnect(first, 12);
  SchemaReport without_echo = device_schema();
  without_echo.endpoints.clear();
  add_device(12, "dev", without_echo);
  EXPECT_EQ(c.call<ProxyEndpoint>(echo_request(12, 2, 1)), hub("Endpoint not found"));
}

TEST_P(ServerTest, PublishChecksAndRecordsBeforeSending) {
  hct::Link& dev = add_device(4);
  TestClient c = client();
  struct Case {
    const char* what;
    PublishRequest req;
    PublishResponse want;
  };
  const Case cases[] = {
      {"unknown device", {9, "dev/led", LED_KEY, 1, {1}}, refused("Device not found")},
      {"host-bound topic", {4, "dev/count", COUNT_KEY, 1, {1}}, refused("Topic not found")},
      {"body does not decode", {4, "dev/led", LED_KEY, 1, {}}, refused("Malformed request body")},
      {"sent, extra bytes and all", {4, "dev/led", LED_KEY, 300, {7, 8}}, Published{}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(c.call<PublishEndpoint>(k.req), k.want);
  }
  auto got = rt::block_on(dev.device.next());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.key, VarKey(LED_KEY));
  EXPECT_EQ(got->header.seq_no.kind(), velloc_rpc::header::SeqNumKind::Seq2);
  EXPECT_EQ(got->body, (Bytes{7, 8}));
  // A publish whose send fails is still in the history.
  dev.client.close();
  EXPECT_EQ(c.call<PublishEndpoint>({4, "dev/led", LED_KEY, 1, {9}}), refused("Connection Closed"));
  const auto rows =
      devices->most_recent_history(devices->tables().topics_in, state::Serial64::from_u64(4), 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, (Bytes{9}));
  EXPECT_EQ(rows[1].second, (Bytes{7, 8}));
}

// With the database's writes halted (its write buffer over budget, as when its flushes keep
// failing), the device's recorders wait for room without holding the runtime's threads: there
// are more of them than threads, and still the devices are listed and the server stops. A device
// whose connection ends meanwhile (the halt met where its write begins) waits without holding
// the connection map, so a stream of another device still starts. Once room is made, every row
// is stored.
TEST_P(ServerTest, AStalledDatabaseHoldsUpItsWritersButNotTheReadsOrTheStop) {
  testkit::Watchdog watchdog("the socket API held up by a stalled database", 120s);
  add_device(4);
  hct::Link& leaving = add_device(5);
  state::registry_testing::HaltedWrites halt(*devices);
  std::vector<rt::JoinHandle<void>> writers;
  leaving.client.close();
  writers.push_back(state::registry_testing::start_into_halt(
      *devices, halt, devices->mark_disconnected(5, observed_.at(5))));
  const std::size_t count = rt::runtime().worker_count() + 2;
  for (std::size_t i = 0; i < count; ++i) {
    writers.push_back(rt::spawn(devices->record_log(4, LogEntry::create("held"))));
  }
  TestClient c = client();
  EXPECT_EQ(c.call<GetDevicesEndpoint>({}).size(), 2u);
  EXPECT_EQ(c.call<StartStreamEndpoint>({4, "dev/count", COUNT_KEY}).index(), 0u);
  restart(Bounds{});
  EXPECT_EQ(client().call<GetDevicesEndpoint>({}).size(), 2u);
  const state::Serial64 four = state::Serial64::from_u64(4);
  EXPECT_EQ(devices->most_recent_logs(four, count).size(), 0u) << "stored while writes halted";

  halt.release();
  for (auto& w : writers) rt::block_on(w.join());
  EXPECT_EQ(devices->most_recent_logs(four, count + 1).size(), count);
  EXPECT_EQ(devices->get_device(state::Serial64::from_u64(5))->connected,
            ConnectionState::Disconnected);
}

TEST_P(ServerTest, SixtyFourClientsProxyToOneDeviceAtOnce) {
  hct::Link& dev = add_device(5);
  run_echo(dev);
  std::vector<TestClient> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(client());
  for (std::uint32_t round = 0; round < 5; ++round) {
    for (std::uint32_t i = 0; i < 64; ++i) {
      ASSERT_TRUE(clients[i].send<ProxyEndpoint>(SeqNum::seq4(round),
                                                 echo_request(5, i, i * 1000 + round)));
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
      auto r = clients[i].next();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->header.seq_no.value(), round);
      EXPECT_EQ(*velloc::de::from_bytes<ProxyResponse>(r->body),
                (ProxyResponse{DeviceReply{ECHO_KEY, i, enc(i * 1000 + round)}}));
    }
  }
}

// Stream frames of `id` read from `c` until `n` have come: their bodies.
std::vector<Bytes> stream_bodies(TestClient& c, const Uuidv7& id, std::size_t n) {
  std::vector<Bytes> out;
  while (out.size() < n) {
    auto r = c.next();
    if (!r) break;
    if (r->header.key != VarKey(STREAM_KEY)) continue;
    auto m = velloc::de::from_bytes<StreamMessage>(r->body);
    if (m && m->stream_id == id) out.push_back(m->msg);
  }
  return out;
}

rt::awaitable<void> publish_counts(hct::ScriptedDevice& device, std::uint32_t from,
                                   std::uint32_t n) {
  for (std::uint32_t i = from; i < from + n; ++i) {
    co_await device.send_msg(COUNT_KEY, VarKeyKind::Key8,
                             SeqNum::seq2(static_cast<std::uint16_t>(i)),
                             static_cast<std::uint8_t>(i));
  }
}

TEST_P(ServerTest, StreamsStartForwardAndStop) {
  hct::LogCapture& capture = *capture_;
  hct::Link& dev = add_device(6);
  disconnect(add_device(7), 7);
  TestClient c = client();
  EXPECT_EQ(c.call<StartStreamEndpoint>({9, "dev/count", COUNT_KEY}),
            StreamStartResponse{NoSuchDevice{}});
  EXPECT_EQ(c.call<StartStreamEndpoint>({7, "dev/count", COUNT_KEY}),
            StreamStartResponse{NoConnection{}});
  EXPECT_EQ(c.call<StartStreamEndpoint>({6, "dev/led", LED_KEY}),
            StreamStartResponse{NoSuchTopic{}});
  const auto a = c.call<StartStreamEndpoint>({6, "dev/count", COUNT_KEY});
  const auto b = c.call<StartStreamEndpoint>({6, "dev/count", COUNT_KEY});
  ASSERT_EQ(a.index(), 0u);
  ASSERT_EQ(b.index(), 0u);
  const Uuidv7 ida = std::get<0>(a), idb = std::get<0>(b);
  EXPECT_NE(ida, idb);
  rt::block_on(publish_counts(dev.device, 300, 3));
  // Every message once per stream, with the device's own sequence number and width.
  std::map<Uuidv7, std::vector<std::pair<std::uint32_t, Bytes>>> seen;
  while (seen[ida].size() + seen[idb].size() < 6) {
    auto r = c.next();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.key, VarKey(STREAM_KEY));
    EXPECT_EQ(r->header.seq_no.kind(), velloc_rpc::header::SeqNumKind::Seq2);
    auto m = velloc::de::from_bytes<StreamMessage>(r->body);
    ASSERT_TRUE(m);
    seen[m->stream_id].emplace_back(r->header.seq_no.value(), m->msg);
  }
  const std::vector<std::pair<std::uint32_t, Bytes>> want{{300, {44}}, {301, {45}}, {302, {46}}};
  EXPECT_EQ(seen[ida], want);
  EXPECT_EQ(seen[idb], want);
  // Stops: twice, and for an id never issued, the same empty reply.
  for (const Uuidv7& id : {ida, ida, Uuidv7{}})
    EXPECT_EQ(c.call<StopStreamEndpoint>(id), velloc::Unit{});
  rt::block_on(publish_counts(dev.device, 303, 1));
  EXPECT_EQ(stream_bodies(c, idb, 1), (std::vector<Bytes>{{47}}));
  // The device goes: the other stream ends as closed.
  dev.client.close();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (live_counts().streams > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  const auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "INFO Closing topic proxy stream due to commanded stoppage");
                          }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                       "INFO Closing topic proxy due to subscrobbler stoppage") &&
                                   l.find("Err(IoClosed)") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(lines);
}

// Waits until the live counts are `want` (connections and streams), giving up after 20 s.
bool live_become(std::size_t connections, std::size_t streams) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (live_counts().connections != connections || live_counts().streams != streams) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The end of a client's sending side is not the end of the client: one that half-closes and
// still reads keeps its streams (one started just before is counted) until they end. One that has
// gone releases its connection and streams at once, though its topic is quiet; one with no stream
// is closed at once.
TEST_P(ServerTest, AHalfClosedClientKeepsItsStreamsUntilItHasGone) {
  hct::Link& dev = add_device(14);
  TestClient quiet = client();
  EXPECT_EQ(quiet.call<PingEndpoint>(3), 3u);
  quiet.shutdown_write();
  EXPECT_TRUE(quiet.closed_by_server());
  EXPECT_TRUE(told_of_close(quiet));

  TestClient reader = client();
  const auto first = reader.call<StartStreamEndpoint>({14, "dev/count", COUNT_KEY});
  ASSERT_EQ(first.index(), 0u);
  ASSERT_TRUE(reader.send<StartStreamEndpoint>(SeqNum::seq4(2), {14, "dev/count", COUNT_KEY}));
  reader.shutdown_write();
  std::optional<Uuidv7> second;
  while (!second) {
    auto r = reader.next();
    ASSERT_TRUE(r) << "the start sent last is answered";
    if (r->header.key != VarKey(StartStreamEndpoint::RESP_KEY)) continue;
    auto started = velloc::de::from_bytes<StreamStartResponse>(r->body);
    ASSERT_TRUE(started && started->index() == 0);
    second = std::get<0>(*started);
  }
  {
    // A plain client that closes its socket looks like one that ended its sending side until what
    // is written to it is refused: its connection and stream go at once, the topic quiet.
    TestClient gone = client();
    ASSERT_EQ(gone.call<StartStreamEndpoint>({14, "dev/count", COUNT_KEY}).index(), 0u);
    gone.close();
    EXPECT_TRUE(live_become(1, 2)) << "the gone client's connection and stream are released";
  }
  // The next `n` stream frames, by stream.
  const auto frames = [&](std::size_t n) {
    std::map<Uuidv7, std::vector<Bytes>> out;
    for (std::size_t got = 0; got < n;) {
      auto r = reader.next();
      if (!r) break;
      if (r->header.key != VarKey(STREAM_KEY)) continue;
      auto m = velloc::de::from_bytes<StreamMessage>(r->body);
      if (m) out[m->stream_id].push_back(m->msg);
      ++got;
    }
    return out;
  };
  rt::block_on(publish_counts(dev.device, 400, 2));
  const std::vector<Bytes> two{{144}, {145}};
  EXPECT_EQ(frames(4),
            (std::map<Uuidv7, std::vector<Bytes>>{{std::get<0>(first), two}, {*second, two}}));
  rt::block_on(publish_counts(dev.device, 402, 1));
  EXPECT_EQ(frames(2).size(), 2u);
  // Its streams end with the device: nothing more can come, and the connection closes.
  dev.client.close();
  EXPECT_TRUE(reader.closed_by_server());
  EXPECT_TRUE(told_of_close(reader));
  EXPECT_TRUE(live_become(0, 0));
}

TEST_P(ServerTest, ALaggingStreamEndsLaggedAndStoppedStreamsLeaveNoPartialFrame) {
  hct::LogCapture& capture = *capture_;
  hct::Link& dev = add_device(8);
  TestClient c = client();
  const auto started = c.call<StartStreamEndpoint>({8, "dev/count", COUNT_KEY});
  ASSERT_EQ(started.index(), 0u);
  const Uuidv7 id = std::get<0>(started);
  // Stop the stream while the device streams fast: every frame that arrives is whole (next()
  // throws on a broken one) and the ping after the stop is answered.
  auto flood = rt::spawn(publish_counts(dev.device, 0, 5000));
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(c.send<StopStreamEndpoint>(SeqNum::seq1(9), id));
  ASSERT_TRUE(c.send<PingEndpoint>(SeqNum::seq1(10), 77));
  for (;;) {
    auto r = c.next();
    ASSERT_TRUE(r);
    if (r->header.key == VarKey(PingEndpoint::RESP_KEY)) break;
  }
  rt::block_on(flood.join());
  // A client that reads nothing while the device publishes far more than the subscription holds.
  const auto lagging = c.call<StartStreamEndpoint>({8, "dev/count", COUNT_KEY});
  ASSERT_EQ(lagging.index(), 0u);
  // The forwarder is held up by a full socket, or overtaken by the device, or both.
  rt::block_on(publish_counts(dev.device, 0, 20000));
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  const auto ended = [&] {
    for (const auto& l : capture.lines()) {
      if (l.starts_with("INFO Closing topic proxy due to subscrobbler stoppage")) {
        EXPECT_NE(l.find("Err(Lagged("), std::string::npos) << l;
        return true;
      }
    }
    return false;
  };
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < give_up) {
    // Drain what the socket holds, so the forwarder can go on and see its lag.
    while (c.next(20ms)) {
    }
    done = ended();
  }
  EXPECT_TRUE(done);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

std::size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The next frame the device gets within `limit`, if any.
std::optional<RpcFrame> device_next(hct::ScriptedDevice& device, std::chrono::milliseconds limit) {
  auto r = rt::block_on(rt::race(device.next(), rt::sleep(limit)));
  if (r.index() == 1) return std::nullopt;
  return std::move(std::get<0>(r));
}

// Replies to proxy requests from `c`, in any order, until `n` have come: their bodies by seq_no.
std::map<std::uint32_t, ProxyResponse> proxy_replies(TestClient& c, std::size_t n) {
  std::map<std::uint32_t, ProxyResponse> out;
  while (out.size() < n) {
    auto r = c.next();
    if (!r) break;
    out.emplace(r->header.seq_no.value(), *velloc::de::from_bytes<ProxyResponse>(r->body));
  }
  return out;
}

TEST_P(ServerTest, DeviceCallsPastTheirBoundsAreRefusedAndOtherRequestsGoOn) {
  restart(Bounds{.max_device_calls = 4});
  hct::Link& dev = add_device(10);
  TestClient c = client();
  for (std::uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        c.send<ProxyEndpoint>(SeqNum::seq1(static_cast<std::uint8_t>(i)), echo_request(10, i, i)));
  }
  // Four reach the device, which holds them; the six others are refused at once.
  std::vector<RpcFrame> held;
  while (auto f = device_next(dev.device, held.size() < 4 ? 10s : 300ms)) held.push_back(*f);
  EXPECT_EQ(held.size(), 4u);
  const auto refusals = proxy_replies(c, 6);
  EXPECT_EQ(refusals.size(), 6u);
  for (const auto& [seq, reply] : refusals) {
    EXPECT_GE(seq, 4u);
    EXPECT_EQ(reply, hub("Too many requests waiting on devices")) << seq;
  }
  // The connection's other requests are not held up by the calls the device holds.
  EXPECT_EQ(c.call<PingEndpoint>(7), 7u);
  EXPECT_EQ(c.call<GetDevicesEndpoint>({}).size(), 1u);
  // Answered, the calls give their places back.
  for (const RpcFrame& f : held) {
    rt::block_on(dev.device.send(RpcFrame{{VarKey(ECHO_KEY), f.header.seq_no}, f.body}));
  }
  EXPECT_EQ(proxy_replies(c, 4).size(), 4u);
  run_echo(dev);
  EXPECT_EQ(c.call<ProxyEndpoint>(echo_request(10, 20, 20)),
            (ProxyResponse{DeviceReply{ECHO_KEY, 20, enc<std::uint32_t>(20)}}));

  // The server's budget bounds the calls of all its connections together: room for three here.
  restart(Bounds{.device_call_bytes = 3 * (ExchangeBudget::CALL_BYTES + 64)});
  hct::Link& silent = add_device(12);
  TestClient a = client();
  TestClient b = client();
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        a.send<ProxyEndpoint>(SeqNum::seq1(static_cast<std::uint8_t>(i)), echo_request(12, i, i)));
  }
  held.clear();
  while (auto f = device_next(silent.device, held.size() < 2 ? 10s : 300ms)) held.push_back(*f);
  EXPECT_EQ(held.size(), 2u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.send<ProxyEndpoint>(SeqNum::seq1(static_cast<std::uint8_t>(i)),
                                      echo_request(12, 10 + i, i)));
  }
  while (auto f = device_next(silent.device, held.size() < 3 ? 10s : 300ms)) held.push_back(*f);
  EXPECT_EQ(held.size(), 3u);
  const auto refused = proxy_replies(b, 2);
  EXPECT_EQ(refused.size(), 2u);
  for (const auto& [seq, reply] : refused) {
    EXPECT_EQ(reply, hub("Too many requests waiting on devices")) << seq;
  }
}

TEST_P(ServerTest, AClientThatLeavesHoldsNothingAndItsCallsRunToTheirEnd) {
  restart(Bounds{.max_connections = 2});
  hct::Link& dev = add_device(13);
  // One after another, each leaves while the device holds its call, and its connection ends all
  // the same: were the connections kept open by their calls, the third would find no place. (The
  // server finds a client gone a moment after it has left, which on a busy machine may be after
  // the next has come: each is waited for, or the next could find both places still held.)
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (std::uint32_t i = 0; i < 5; ++i) {
    {
      TestClient gone = client();
      ASSERT_TRUE(gone.send<ProxyEndpoint>(SeqNum::seq1(1), echo_request(13, i, i)));
      ASSERT_TRUE(device_next(dev.device, 10s));
    }
    while (live_counts().connections > 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(live_counts().connections, 0u) << i;
  }
  EXPECT_EQ(live_counts().handlers, 5u);
  TestClient a = client();
  TestClient b = client();
  EXPECT_EQ(a.call<PingEndpoint>(1), 1u);
  EXPECT_EQ(b.call<PingEndpoint>(2), 2u);
  // The device's connection ends: the calls end, each with its request in the history alone.
  disconnect(dev, 13);
  while (live_counts().handlers > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(live_counts().handlers, 0u);
  EXPECT_EQ(endpoint_rows(*devices, 13).size(), 5u);
}

// A client that ends its sending side still gets the replies to what it sent before, a device
// call's among them, which its connection waits for however long the device takes: the client is
// still there (a client that has gone is found so at once, AClientThatLeavesHoldsNothing...).
TEST_P(ServerTest, AHalfClosedClientGetsTheRepliesToItsDeviceCalls) {
  hct::Link& dev = add_device(16);
  TestClient c = client();
  ASSERT_TRUE(c.send<ProxyEndpoint>(SeqNum::seq1(1), echo_request(16, 7, 5)));
  ASSERT_TRUE(c.send<GetDevicesEndpoint>(SeqNum::seq1(2), {}));
  const auto held = device_next(dev.device, 10s);
  ASSERT_TRUE(held);
  c.shutdown_write();
  // The device list is answered; then the server, having taken the client's end, looks whether
  // the client is still there (a bare delimiter), and the device answers only after that.
  const auto list = c.next();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->header.key, VarKey(GetDevicesEndpoint::RESP_KEY));
  for (int i = 0; i < 100 && c.bare_delimiters() == 0; ++i) EXPECT_FALSE(c.next(100ms));
  ASSERT_EQ(c.bare_delimiters(), 1u);
  rt::block_on(dev.device.reply(*held, ECHO_KEY, VarKeyKind::Key8, std::uint32_t{6}));
  const auto answer = c.next();
  ASSERT_TRUE(answer) << "the device call's reply";
  EXPECT_EQ(*velloc::de::from_bytes<ProxyResponse>(answer->body),
            (ProxyResponse{DeviceReply{ECHO_KEY, 7, enc(std::uint32_t{6})}}));
  // Nothing is left to wait for: the server ends the connection.
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(told_of_close(c));
  EXPECT_TRUE(live_become(0, 0));
}

// A device call whose client has gone waits on a device that has not answered for its bound, then
// gives its share of the server's budget back, its request alone in the history. Its number stays
// in use on the device until the device answers at last: that late reply reaches nobody and is not
// recorded, and the number serves again, a call under it getting its own reply. A call whose
// client stays waits on, whatever the bound.
TEST_P(ServerTest, AnAbandonedCallsLateReplyReachesNobody) {
  // Room for two calls.
  restart(Bounds{.device_call_bytes = 2 * (ExchangeBudget::CALL_BYTES + 64),
                 .abandoned_call_wait = 300ms});
  hct::Link& silent = add_device(14);
  TestClient stays = client();
  ASSERT_TRUE(stays.send<ProxyEndpoint>(SeqNum::seq1(1), echo_request(14, 1, 1)));
  ASSERT_TRUE(device_next(silent.device, 10s));
  std::optional<RpcFrame> abandoned;
  {
    TestClient leaves = client();
    ASSERT_TRUE(leaves.send<ProxyEndpoint>(SeqNum::seq1(1), echo_request(14, 2, 2)));
    abandoned = device_next(silent.device, 10s);
    ASSERT_TRUE(abandoned);
  }
  // A call under `seq_no`: refused at once (its reply), or taken to the device (nothing).
  TestClient c = client();
  const auto outcome = [&](std::uint32_t seq_no) -> std::optional<ProxyResponse> {
    EXPECT_TRUE(c.send<ProxyEndpoint>(SeqNum::seq1(1), echo_request(14, seq_no, 3)));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (device_next(silent.device, 5ms)) return std::nullopt;
      if (auto r = c.next(5ms)) return *velloc::de::from_bytes<ProxyResponse>(r->body);
    }
    ADD_FAILURE() << "neither refused nor taken";
    return hub("");
  };
  const char* in_use = "Sequence number in use";
  const char* past_budget = "Too many requests waiting on devices";
  // The outcome once it is no longer one of the refusals `passing`, which go away by themselves
  // (a call gives its share back only after its reply has gone out).
  const auto settled = [&](std::uint32_t seq_no, std::vector<const char*> passing) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::optional<ProxyResponse> r;
    while ((r = outcome(seq_no)) &&
           std::ranges::any_of(passing, [&](const char* p) { return *r == hub(p); }) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return r;
  };
  const auto answer = [&](std::uint32_t seq_no, std::uint32_t value, TestClient& to) {
    rt::block_on(silent.device.send_msg(ECHO_KEY, VarKeyKind::Key8, SeqNum::seq1(seq_no), value));
    const auto r = to.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(*velloc::de::from_bytes<ProxyResponse>(r->body),
              (ProxyResponse{DeviceReply{ECHO_KEY, seq_no, enc(value)}}));
  };
  // The abandoned call's share comes back once it has waited its bound: with it held, this third
  // call would be past the budget.
  EXPECT_FALSE(settled(3, {past_budget})) << "the share is given back";
  answer(3, 33, c);
  // Its number is still in use: the device may answer it yet.
  EXPECT_EQ(settled(2, {past_budget}), hub(in_use));
  // It does, late: the reply reaches nobody, and the number serves again.
  rt::block_on(silent.device.send_msg(ECHO_KEY, VarKeyKind::Key8, abandoned->header.seq_no,
                                      std::uint32_t{70000}));
  EXPECT_FALSE(settled(2, {in_use, past_budget})) << "the number serves again";
  answer(2, 22, c);
  EXPECT_FALSE(c.next(50ms)) << "nothing else comes";
  // The staying client's call, which has waited longer than the bound, still waits: its number is
  // in use, and its reply comes when the device answers at last.
  EXPECT_EQ(settled(1, {past_budget}), hub(in_use));
  answer(1, 11, stays);
  // The abandoned call left its request alone in the history; the late reply (3 bytes) is nowhere.
  EXPECT_EQ(endpoint_rows(*devices, 14),
            (std::vector<std::string>{"pair0 dev/echo echo 1 1", "pair1 dev/echo echo 2 1",
                                      "pair2 dev/echo echo 3 1", "pair2 dev/echo echo 3 1",
                                      "pair3 dev/echo echo 2 1", "pair3 dev/echo echo 2 1",
                                      "pair0 dev/echo echo 1 1"}));
}

TEST_P(ServerTest, HostileClientsStayWithinBounds) {
  // The time-out closes the sleepers below; it is long enough that the clients that do read are
  // never closed by it, however slow the build and busy the machine (at 2 s, the reading client's
  // TLS connection was closed in sanitizer runs with four times as many busy threads as cores).
  restart(Bounds{.max_streams = 8, .write_timeout = 8s});
  hct::Link& dev = add_device(11);
  const std::size_t rss_before = rss_bytes();
  std::size_t most_streams = 0, most_handlers = 0;
  const auto sample = [&] {
    most_streams = std::max(most_streams, live_counts().streams);
    most_handlers = std::max(most_handlers, live_counts().handlers);
  };
  {
    // Garbage, with a delimiter now and then: dropped frame by frame, a few warnings a second.
    TestClient garbage = client();
    Bytes junk(1 << 20);
    std::uint32_t x = 12345;
    for (auto& b : junk) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
    junk.back() = 0;
    ASSERT_TRUE(garbage.send_raw(junk));
    EXPECT_EQ(garbage.call<PingEndpoint>(5, SeqNum::seq4(0xABCDEF)), 5u);
    // A frame without end: the connection is closed past 1 MiB.
    TestClient endless = client();
    endless.send_raw(Bytes(3 << 20, 0x11));
    EXPECT_TRUE(endless.closed_by_server());
    // Thousands of stream starts on one connection: no more than the bound are open. They go in
    // batches, each read back before the next: a client that sends them all before reading can
    // have its replies held past the write time-out on a slow build, and be closed for it.
    TestClient streams = client();
    std::size_t started = 0;
    constexpr std::uint32_t STARTS = 2000, BATCH = 100;
    for (std::uint32_t sent = 0; sent < STARTS; sent += BATCH) {
      for (std::uint32_t i = sent; i < sent + BATCH; ++i) {
        ASSERT_TRUE(
            streams.send<StartStreamEndpoint>(SeqNum::seq4(i), {11, "dev/count", COUNT_KEY}));
      }
      for (std::uint32_t i = 0; i < BATCH;) {
        auto r = streams.next();
        ASSERT_TRUE(r);
        if (r->header.key != VarKey(StartStreamEndpoint::RESP_KEY)) continue;
        ++i;
        started += velloc::de::from_bytes<StreamStartResponse>(r->body)->index() == 0;
        sample();
      }
    }
    EXPECT_EQ(started, 8u);
    // Clients that never read, each with its streams, while the device publishes much more than
    // their sockets hold: each is closed by the write time-out.
    std::vector<TestClient> sleepers;
    for (int i = 0; i < 8; ++i) {
      sleepers.push_back(client());
      for (std::uint32_t k = 0; k < 8; ++k) {
        ASSERT_TRUE(sleepers.back().send<StartStreamEndpoint>(SeqNum::seq4(k),
                                                              {11, "dev/count", COUNT_KEY}));
      }
    }
    std::this_thread::sleep_for(200ms);
    sample();
    // Paced by the reading client: each round is published once its eight frames of the round
    // before have reached it, so the forwarders keep up with the device until the sleepers'
    // sockets are full, however slow the build (a device that outruns them ends their streams
    // as lagged instead, and nothing is left to write).
    Bytes big(60'000, 0x42);
    for (int round = 0; round < 500; ++round) {
      const auto seq = SeqNum::seq2(static_cast<std::uint16_t>(round));
      RpcFrame f{{VarKey(COUNT_KEY), seq}, big};
      rt::block_on(dev.device.send(f));
      for (int seen = 0; seen < 8;) {
        // Generous: under the sanitizers, with the whole suite beside it, TLS over 72 streams of
        // 60 kB frames can take this long.
        auto r = streams.next(60s);
        ASSERT_TRUE(r) << "round " << round;
        seen += r->header.key == VarKey(STREAM_KEY) && r->header.seq_no == seq;
      }
      sample();
    }
    // Only the garbage and streams clients are left once every sleeper's write has timed out.
    // (Reading a sleeper before that would unblock its writes.)
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (live_counts().connections > 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    for (TestClient& s : sleepers) EXPECT_TRUE(s.closed_by_server(20s));
  }
  wait_idle();
  const LiveCounts after = live_counts();
  EXPECT_EQ(after.connections + after.handlers + after.streams, 0u);
  EXPECT_LE(most_streams, 9u * 8u);
  EXPECT_LE(most_handlers, 64u * 9u);
  // Generous: what is left of the test's own buffers, the registry's caches and the allocator's.
  // Not under AddressSanitizer, whose quarantine keeps up to 256 MiB of freed memory resident.
  if (!kAddressSanitizer) {
    EXPECT_LT(rss_bytes(), rss_before + (256u << 20)) << rss_before;
  }
  const auto lines = capture_->lines();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARN Discarding bad message");
  });
  EXPECT_GT(warnings, 0);
  EXPECT_LE(warnings, 5 * 30);  // five a second per connection, over the test's length at most
}

// The IP addresses the leaf a TLS client got is valid for, in ascending order.
std::vector<std::string> sorted_san_ips(const TestClient& c) {
  auto sans = c.tls_seen().san_ips;
  std::sort(sans.begin(), sans.end());
  return sans;
}

TEST_P(ServerTest, AnAddressChangeMakesANewLeafAndOldConnectionsKeepTheirs) {
  if (GetParam() != Security::TlsSelfSigned) GTEST_SKIP() << "no certificates without TLS";
  TestClient before = client();
  EXPECT_EQ(before.tls_seen().san_ips, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(before.tls_seen().common_name, "Tarnwick SDK API");
  EXPECT_EQ(before.tls_seen().chain_length, 1);
  EXPECT_FALSE(before.tls_seen().client_cert_asked);
  probe_.change_to(
      IpSet{boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("10.9.8.7")});
  TestClient after = client();
  EXPECT_EQ(sorted_san_ips(after), (std::vector<std::string>{"10.9.8.7", "127.0.0.1"}));
  EXPECT_EQ(before.call<PingEndpoint>(1), 1u);
  EXPECT_EQ(after.call<PingEndpoint>(2), 2u);
  const auto lines = capture_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO IP addr change!"), lines.end());
}

TEST_P(ServerTest, AClientThatAbortsOrStallsItsHandshakeDoesNotStopTheNext) {
  if (GetParam() != Security::TlsSelfSigned) GTEST_SKIP() << "no handshake without TLS";
  {
    TestClient aborts = TestClient::plain(probe_.port.load());
    aborts.send_raw(Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01});
  }
  TestClient stalls = TestClient::plain(probe_.port.load());  // sends nothing: timed out (2 s here)
  TestClient next = client();
  EXPECT_EQ(next.call<PingEndpoint>(3), 3u);
  EXPECT_TRUE(stalls.closed_by_server(20s));
  // The stalled one is reported once its handshake has ended, just after its socket closed.
  std::vector<std::string> lines;
  const auto failures = [&] {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("WARN Acceptor error"); });
  };
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (failures() < 2 && std::chrono::steady_clock::now() < give_up) {
    for (auto& l : capture_->lines()) lines.push_back(std::move(l));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(failures(), 2) << ::testing::PrintToString(lines);
}

TEST_P(ServerTest, ConnectionsThatNeverStartTheirHandshakeMakeWayForThoseThatDo) {
  if (GetParam() != Security::TlsSelfSigned) GTEST_SKIP() << "no handshake without TLS";
  restart(Bounds{.max_connections = 2});
  // Part of a ClientHello: in its handshake, so not idle (once the server has seen its bytes),
  // though it has been there longer.
  TestClient starting = TestClient::plain(probe_.port.load());
  ASSERT_TRUE(starting.send_raw(Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01}));
  ASSERT_TRUE(probe_.busy_becomes(1));
  // Accepted in the order they connect: the silent one holds the last place when the next comes.
  TestClient silent = TestClient::plain(probe_.port.load());
  TestClient next = client();
  EXPECT_EQ(next.call<PingEndpoint>(3), 3u);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_FALSE(starting.closed_by_server(300ms));
}

TEST_P(ServerTest, AtTheBoundTheConnectionIdleLongestMakesWayAndBusyOnesAreKept) {
  restart(Bounds{.max_connections = 2});
  hct::Link& dev = add_device(14);
  TestClient a = client();
  EXPECT_EQ(a.call<PingEndpoint>(1), 1u);
  // A connection's idle time starts when the server lets go of its request, just after the reply
  // has gone: on a loaded machine that can come after a later client's whole ping, so b comes only
  // once a is idle, which makes a plainly the one idle longest.
  ASSERT_TRUE(probe_.busy_becomes(0));
  TestClient b = client();
  EXPECT_EQ(b.call<PingEndpoint>(2), 2u);
  // Both idle: the newcomer takes the place of the one idle longest.
  TestClient c = client();
  EXPECT_EQ(c.call<PingEndpoint>(3), 3u);
  EXPECT_TRUE(a.closed_by_server());
  EXPECT_TRUE(told_of_close(a)) << "evicted while idle";
  EXPECT_EQ(b.call<PingEndpoint>(4), 4u);
  ASSERT_TRUE(probe_.busy_becomes(0));
  // Busy ones are kept: b in the middle of a frame, c with a call the device holds, each once the
  // server has read it.
  const Bytes frame = testing::request_frame(
      VarHeader{VarKey(PingEndpoint::REQ_KEY), SeqNum::seq1(5)}, enc<std::uint32_t>(5));
  ASSERT_TRUE(b.send_raw(std::span(frame).first(3)));
  ASSERT_TRUE(c.send<ProxyEndpoint>(SeqNum::seq1(6), echo_request(14, 6, 6)));
  const auto held = device_next(dev.device, 10s);
  ASSERT_TRUE(held);
  ASSERT_TRUE(probe_.busy_becomes(2));
  for (int i = 0; i < 3; ++i) {
    // Refused as it is accepted, before any handshake: a plain connection in both modes.
    TestClient over = TestClient::plain(probe_.port.load());
    EXPECT_TRUE(over.closed_by_server()) << i;
  }
  ASSERT_TRUE(b.send_raw(std::span(frame).subspan(3)));
  auto pong = b.next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->header.seq_no, SeqNum::seq1(5));
  rt::block_on(dev.device.send(RpcFrame{{VarKey(ECHO_KEY), held->header.seq_no}, held->body}));
  EXPECT_EQ(proxy_replies(c, 1).size(), 1u);
  // Both reported, at most once a second each.
  const auto lines = capture_->lines();
  const auto count = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("WARN Connection limit reached, closing the connection idle longest"), 1);
  EXPECT_GE(count("WARN Connection limit reached, refusing a connection"), 1);
  EXPECT_LE(count("WARN Connection limit reached, refusing a connection"), 2);
}

// True once a new client is answered within `limit`: a place given back after a socket closed
// comes free a moment after the client sees the close.
bool served_soon(const std::function<TestClient()>& connect,
                 std::chrono::milliseconds limit = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      TestClient c = connect();
      if (c.call<PingEndpoint>(11) == 11u) return true;
    } catch (const std::exception&) {
      // Refused: no place yet.
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Once a frame's first byte has come, the whole frame must come within the frame time limit: a
// client that stalls in the middle of one is cut off (WARN) and its place freed, while a client
// whose frames trickle in steadily, each begun as the one before ends, is served however long it
// goes on.
TEST_P(ServerTest, AFrameThatStallsIsCutAtItsTimeLimit) {
  restart(Bounds{.frame_timeout = 2s, .max_connections = 2});
  // Both clients connected and served first, so that from then on nothing but an unfinished frame
  // makes either busy (a TLS handshake the server has not yet ended would, for a moment).
  TestClient stalled = client();
  TestClient steady = client();
  EXPECT_EQ(stalled.call<PingEndpoint>(7), 7u);
  EXPECT_EQ(steady.call<PingEndpoint>(8), 8u);
  ASSERT_TRUE(probe_.busy_becomes(0));
  // The stalled client stops one byte into its second frame, which began as its first ended.
  Bytes first = testing::request_frame(VarHeader{VarKey(PingEndpoint::REQ_KEY), SeqNum::seq1(9)},
                                       enc<std::uint32_t>(9));
  ASSERT_TRUE(stalled.send_raw(std::span(first).first(1)));
  std::this_thread::sleep_for(50ms);
  first.push_back(0x05);
  const auto stalled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.send_raw(std::span(first).subspan(1)));
  EXPECT_EQ(stalled.next(5s).value().header.seq_no, SeqNum::seq1(9));
  Bytes stream;
  for (std::uint8_t seq = 1; seq <= 4; ++seq) {
    const Bytes f = testing::request_frame(
        VarHeader{VarKey(PingEndpoint::REQ_KEY), SeqNum::seq1(seq)}, enc<std::uint32_t>(seq));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // A byte every 40 ms: about half a second a frame, two seconds in all; the last byte of a frame
  // goes out with the first of the next, so that some frame is always unfinished.
  ASSERT_TRUE(steady.send_raw(std::span(stream).first(1)));
  auto trickled = std::async(std::launch::async, [&] {
    for (std::size_t i = 1; i < stream.size(); ++i) {
      const std::size_t n = stream[i] == 0 && i + 1 < stream.size() ? 2 : 1;
      if (!steady.send_raw(std::span(stream).subspan(i, n))) return false;
      i += n - 1;
      std::this_thread::sleep_for(40ms);
    }
    return true;
  });
  // Both places busy with an unfinished frame, once the server has read the first bytes: a
  // newcomer is refused.
  ASSERT_TRUE(probe_.busy_becomes(2));
  EXPECT_TRUE(TestClient::plain(probe_.port.load()).closed_by_server(5s));
  EXPECT_TRUE(stalled.closed_by_server(10s));
  EXPECT_TRUE(told_of_close(stalled));
  EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, 2s);
  EXPECT_TRUE(served_soon([&] { return client(); })) << "the stalled client's place is free";
  ASSERT_TRUE(trickled.get());
  std::vector<std::uint32_t> answered;
  for (int i = 0; i < 4; ++i) {
    auto r = steady.next(10s);
    ASSERT_TRUE(r) << i;
    answered.push_back(r->header.seq_no.value());
  }
  EXPECT_EQ(answered, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  const auto lines = capture_->lines();
  const auto cut = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARN Unfinished frame timed out, terminating") &&
           l.find("addr=") != std::string::npos;
  });
  EXPECT_EQ(cut, 1) << ::testing::PrintToString(lines);
}

// A connection with an open topic stream is busy, also once its client has ended its sending side
// (with a frame left unfinished, which is dropped): newcomers take the place of idle connections
// only, and when every place is busy they are refused, while the streams go on.
TEST_P(ServerTest, StreamingConnectionsAreNeverEvicted) {
  restart(Bounds{.frame_timeout = 500ms, .max_connections = 3});
  hct::Link& dev = add_device(15);
  TestClient streamer = client();
  const auto a = streamer.call<StartStreamEndpoint>({15, "dev/count", COUNT_KEY});
  ASSERT_EQ(a.index(), 0u);
  TestClient half = client();
  const auto b = half.call<StartStreamEndpoint>({15, "dev/count", COUNT_KEY});
  ASSERT_EQ(b.index(), 0u);
  ASSERT_TRUE(half.send_raw(Bytes{0x05}));
  half.shutdown_write();
  // Each newcomer is idle once the server has let go of its request: the next one takes its
  // place, not a streamer's, though the streamers have been without a request longer.
  std::vector<TestClient> newcomers;
  for (std::uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(probe_.busy_becomes(2)) << i;  // the two streamers alone
    newcomers.push_back(client());
    EXPECT_EQ(newcomers.back().call<PingEndpoint>(i), i);
    if (i > 0) {
      EXPECT_TRUE(newcomers[i - 1].closed_by_server(5s)) << i;
    }
  }
  // The last newcomer busy too, with a call the device holds: every place is busy.
  ASSERT_TRUE(newcomers.back().send<ProxyEndpoint>(SeqNum::seq1(6), echo_request(15, 6, 6)));
  const auto held = device_next(dev.device, 10s);
  ASSERT_TRUE(held);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(TestClient::plain(probe_.port.load()).closed_by_server(5s)) << i;
  }
  // Past the half-closed client's frame limit, both streams still carry what the device sends.
  std::this_thread::sleep_for(600ms);
  rt::block_on(publish_counts(dev.device, 50, 1));
  EXPECT_EQ(stream_bodies(streamer, std::get<0>(a), 1), (std::vector<Bytes>{{50}}));
  EXPECT_EQ(stream_bodies(half, std::get<0>(b), 1), (std::vector<Bytes>{{50}}));
  rt::block_on(dev.device.send(RpcFrame{{VarKey(ECHO_KEY), held->header.seq_no}, held->body}));
  EXPECT_EQ(proxy_replies(newcomers.back(), 1).size(), 1u);
  const auto lines = capture_->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARN Connection limit reached, refusing a connection");
  }));
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARN Unfinished frame timed out");
  })) << "the half-closed client's dropped frame is not waited for";
}

// Publishes counts, one every `period`, until `go` turns false.
rt::awaitable<void> publish_while(hct::ScriptedDevice& device, const std::atomic<bool>& go,
                                  std::chrono::milliseconds period) {
  for (std::uint32_t i = 0; go; ++i) {
    co_await publish_counts(device, i, 1);
    co_await rt::sleep(period);
  }
}

// Reads, at `pace`, the stream frame that carries `sent`: it comes whole, and takes more than
// `limit` to come.
void expect_read_whole_in_more_than(TestClient& c, const Bytes& sent, testing::Pace pace,
                                    std::chrono::milliseconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = c.next(10s, pace);
  ASSERT_TRUE(r) << "the connection was cut";
  const auto m = velloc::de::from_bytes<StreamMessage>(r->body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg, sent);
  EXPECT_GT(std::chrono::steady_clock::now() - t0, limit) << "the frame outlasted the limit";
}

// A client is cut for its pace only when something waits for it and it takes none of it for the
// unacknowledged limit; the write time-out, far longer, cuts no one here. Of one frame that
// outlasts the limit, a client that takes less than a segment at a time (the kernel sends to it in
// window probes, whose acknowledgements it does not count as progress) gets every byte, while a
// client that takes nothing is cut at the limit; a client to which nothing waits is kept however
// quiet.
TEST_P(ServerTest, AClientIsCutForTakingNothingOfWhatWaitsNeverForTakingLittle) {
  restart(Bounds{.write_timeout = 120s, .unacknowledged_limit = 3s});
  hct::Link& dev = add_device(18);
  const std::uint16_t port = probe_.port.load();
  const auto small_window = [&] {
    TestClient c = GetParam() == Security::Insecure
                       ? TestClient::plain(port, "127.0.0.1", true)
                       : TestClient::tls(port, ca_pem, "127.0.0.1", true);
    testkit::shrink_send_buffer(testkit::accepted_end(c.fd()));
    return c;
  };
  TestClient slow = small_window();
  TestClient stalled = small_window();
  TestClient quiet = client();
  EXPECT_EQ(quiet.call<PingEndpoint>(1), 1u);
  for (TestClient* c : {&slow, &stalled}) {
    ASSERT_EQ(c->call<StartStreamEndpoint>({18, "dev/count", COUNT_KEY}).index(), 0u);
  }
  const Bytes big(72 * 1024, 0x42);
  rt::block_on(dev.device.send(RpcFrame{{VarKey(COUNT_KEY), SeqNum::seq2(1)}, big}));
  // About 12 KB/s: twice the limit for the frame.
  expect_read_whole_in_more_than(slow, big, {256, 20ms}, 3s);
  EXPECT_TRUE(live_become(2, 1)) << "the client that takes nothing is cut, its stream ended";
  EXPECT_EQ(quiet.call<PingEndpoint>(2), 2u);
}

// A client whose network goes away for good (its link down: it acknowledges nothing) is closed,
// its stream ended, once what it is sent has stayed unacknowledged for the bound, though the
// socket's buffers would take its stream for long; a client whose topic is quiet, to which nothing
// is sent, once the keepalive probes go unanswered. Skipped where network namespaces cannot be
// made.
TEST_P(ServerTest, AClientWhoseNetworkIsGoneIsClosedWhetherItIsSentDataOrNot) {
  std::string why;
  netns_ = NetnsLink::make(why);
  if (!netns_) GTEST_SKIP() << why;
  // The write time-out far beyond the test: only the bound can close the clients. A quiet client
  // is probed after a second without traffic, then three times a second apart.
  restart(Bounds{.write_timeout = 120s, .unacknowledged_limit = 1s});
  hct::Link& dev = add_device(16);
  add_device(19);  // publishes nothing
  const std::uint16_t port = probe_.port.load();
  const auto connect = [&] {
    return netns_->in_client([&] {
      return GetParam() == Security::Insecure ? TestClient::plain(port, NetnsLink::SERVER_IP)
                                              : TestClient::tls(port, ca_pem, NetnsLink::SERVER_IP);
    });
  };
  TestClient c = connect();
  TestClient quiet = connect();
  const auto started = c.call<StartStreamEndpoint>({16, "dev/count", COUNT_KEY});
  ASSERT_EQ(started.index(), 0u);
  ASSERT_EQ(quiet.call<StartStreamEndpoint>({19, "dev/count", COUNT_KEY}).index(), 0u);
  std::atomic<bool> publishing{true};
  auto publisher = rt::spawn(publish_while(dev.device, publishing, 20ms));
  EXPECT_EQ(stream_bodies(c, std::get<0>(started), 1).size(), 1u);
  // The quiet client has acknowledged all it was sent (its last acknowledgement may be delayed):
  // only the probes can find it gone.
  const int quiet_end = testkit::accepted_end(quiet.fd());
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (bytes_waiting(quiet_end).value_or(1) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "its acknowledgement never came";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(netns_->cut_client());
  const auto cut_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(live_become(0, 0)) << "their connections and streams are gone";
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 10s);
  publishing = false;
  rt::block_on(publisher.join());
}

// The write time-out cuts a client that takes nothing, not one that takes bytes slowly: a frame
// that needs several times the time-out to go out, read a few kilobytes at a time through a small
// window (and small buffers on the server's side), arrives whole.
TEST_P(ServerTest, ASlowButSteadyReaderGetsAFrameThatOutlastsTheWriteTimeout) {
  restart(Bounds{.write_timeout = 1s});
  hct::Link& dev = add_device(17);
  const std::uint16_t port = probe_.port.load();
  TestClient c = GetParam() == Security::Insecure
                     ? TestClient::plain(port, "127.0.0.1", true)
                     : TestClient::tls(port, ca_pem, "127.0.0.1", true);
  testkit::shrink_send_buffer(testkit::accepted_end(c.fd()));
  const auto started = c.call<StartStreamEndpoint>({17, "dev/count", COUNT_KEY});
  ASSERT_EQ(started.index(), 0u);
  const Bytes big(768 * 1024, 0x42);
  rt::block_on(dev.device.send(RpcFrame{{VarKey(COUNT_KEY), SeqNum::seq2(1)}, big}));
  expect_read_whole_in_more_than(c, big, {4096, 10ms}, 1s);
}

// The process's descriptor table filled up to a lowered limit, so that the next accept fails with
// "Too many open files"; one place is left for the caller's next descriptor.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) throw std::runtime_error("open /dev/null");
    fds_.push_back(null);
    for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) fds_.push_back(fd);
    ::close(fds_.back());
    fds_.pop_back();
  }
  ~FullDescriptorTable() { release(); }

  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// Lines of the capture that start with `prefix`, gathered into `seen` as they come.
std::vector<std::string> lines_starting(hct::LogCapture& capture, std::vector<std::string>& seen,
                                        std::string_view prefix) {
  for (auto& l : capture.lines()) seen.push_back(std::move(l));
  std::vector<std::string> out;
  for (const auto& l : seen)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

TEST_P(ServerTest, AcceptErrorsAreReportedAndRetriedWithoutSpinning) {
  // In a process of its own: the full descriptor table must not reach the other tests.
  stopper::testing::in_own_process([&] {
    std::vector<std::string> seen;
    const auto accept_errors = [&] {
      return lines_starting(*capture_, seen, "WARN Listener accept error");
    };
    {
      FullDescriptorTable full;
      // The client takes the last place; the server's accept of it finds none, and gives up its
      // reserve descriptor to take the connection and close it: the client is told at once
      // instead of waiting unserved. (A plain connection in both modes: nothing of it is read.)
      TestClient waiting = TestClient::plain(probe_.port.load());
      EXPECT_TRUE(waiting.closed_by_server(10s));
      ASSERT_FALSE(accept_errors().empty());
      EXPECT_NE(accept_errors()[0].find("Too many open files"), std::string::npos)
          << accept_errors()[0];
      // Failing accepts pause at least 50 ms each, never a spin.
      const auto from = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1500ms);
      const std::size_t failed = accept_errors().size();
      const auto spent = std::chrono::steady_clock::now() - from;
      EXPECT_LE(failed, 2 + static_cast<std::size_t>(spent / 50ms)) << failed;
    }
    // Descriptors free again: the next client is served.
    EXPECT_EQ(client().call<PingEndpoint>(42), 42u);
  });
}

// The listener's own cancellations are no failures to report: its accept loop's, at an address
// change and at the server's end, and that of a handshake under way when the service stops.
TEST_P(ServerTest, TheListenersOwnCancellationsAreNotReported) {
  // In a process of its own: the stop signal closes.
  stopper::testing::in_own_process([&] {
    if (GetParam() == Security::TlsSelfSigned) {
      probe_.change_to(IpSet{boost::asio::ip::make_address("127.0.0.1")});
      TestClient handshaking = TestClient::plain(probe_.port.load());
      handshaking.send_raw(Bytes{0x16});  // the first byte of a ClientHello
      ASSERT_TRUE(probe_.busy_becomes(1));
      EXPECT_TRUE(stopper::stop_and_wait(10s));
    }
    stop_->close();
    rt::block_on(listener_->join());
    std::vector<std::string> seen;
    EXPECT_EQ(lines_starting(*capture_, seen, "WARN Listener accept error"),
              std::vector<std::string>{});
    EXPECT_EQ(lines_starting(*capture_, seen, "WARN Acceptor error"), std::vector<std::string>{});
  });
}

TEST_P(ServerTest, AReserveDescriptorLostToARaceIsTakenAgainOnceThereIsRoom) {
  stopper::testing::in_own_process([&] {
    // While set, the reserve cannot be had back after it was given up: another thread took its
    // place first. The hook counts the attempts it refused and the reserves it gave back after.
    struct Reopens {
      std::atomic<bool> taken{false};
      std::atomic<int> refused{0};
      std::atomic<int> after_refusal{0};
    };
    auto reopens = std::make_shared<Reopens>();
    open_reserve_ = [reopens] {
      if (reopens->taken.load()) {
        reopens->refused.fetch_add(1);
        return -1;
      }
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (reopens->refused.load() > 0) reopens->after_refusal.fetch_add(1);
      return fd;
    };
    restart(Bounds{});
    const auto until = [](const std::function<bool()>& done) {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!done() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      return done();
    };
    {
      FullDescriptorTable full;
      reopens->taken.store(true);
      TestClient waiting = TestClient::plain(probe_.port.load());
      EXPECT_TRUE(waiting.closed_by_server(10s));
      // The client may see its connection closed before the server has tried to take its
      // reserve back: that try must still find the place taken.
      ASSERT_TRUE(until([&] { return reopens->refused.load() > 0; }));
    }
    reopens->taken.store(false);
    {
      // Room again: an accept succeeds, and the reserve is taken back with it.
      TestClient served = client();
      EXPECT_EQ(served.call<PingEndpoint>(42), 42u);
      EXPECT_EQ(reopens->after_refusal.load(), 1);
      const int server_end = testkit::accepted_end(served.fd());
      ASSERT_GE(server_end, 0);
      // The server's side of that connection closes too, or the table filled next would get a
      // place back and accept the waiting client. The client ends its sending side and reads to
      // the end of the stream (under TLS, after the close_notify that ends the reads of
      // closed_by_server). That end comes as the server shuts its side, which may be a while
      // before its descriptor is given back on a busy machine: that is waited for too.
      served.shutdown_write();
      EXPECT_TRUE(served.closed_by_server(10s));
      char byte;
      EXPECT_EQ(::recv(served.fd(), &byte, 1, 0), 0);
      ASSERT_TRUE(until([&] { return ::fcntl(server_end, F_GETFD) < 0; }));
    }
    // So the next full table still tells its waiting client at once.
    FullDescriptorTable full;
    TestClient waiting = TestClient::plain(probe_.port.load());
    EXPECT_TRUE(waiting.closed_by_server(10s));
  });
}

TEST_P(ServerTest, AFailedRebindIsRetriedWithBackOffUntilTheAddressIsFree) {
  if (GetParam() != Security::TlsSelfSigned) GTEST_SKIP() << "addresses are watched with TLS only";
  // The port is held by a socket that does not listen, which the server's bind shares; made to
  // listen while the server re-binds, it takes the address from it until it is closed.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  on_unbound_ = [holder] { ::listen(holder, 1); };
  restart(Bounds{});
  ASSERT_EQ(probe_.port.load(), port_);
  TestClient before = client();
  const int binds = probe_.binds.load();
  rt::block_on(probe_.feed->send(IpSet{boost::asio::ip::make_address("127.0.0.1"),
                                       boost::asio::ip::make_address("10.9.8.7")}));
  std::vector<std::string> seen;
  const auto failures = [&] {
    return lines_starting(*capture_, seen,
                          "ERROR Cannot listen again after an address change, retrying");
  };
  auto give_up = std::chrono::steady_clock::now() + 60s;
  while (failures().size() < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  const auto failed = failures();
  ASSERT_GE(failed.size(), 3u);
  // Each names its cause and the pause before the next try, which doubles.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(failed[i].find("Address already in use"), std::string::npos) << failed[i];
    EXPECT_NE(failed[i].find("retry_ms=I64:" + std::to_string(100 << i)), std::string::npos)
        << failed[i];
  }
  // Meanwhile the service goes on: the open connection is served, the server task still runs.
  EXPECT_EQ(before.call<PingEndpoint>(1), 1u);
  EXPECT_FALSE(listener_->is_finished());
  EXPECT_EQ(probe_.binds.load(), binds);
  // The address free again: the server binds it at its next try, with the new leaf.
  ::close(holder);
  give_up = std::chrono::steady_clock::now() + 60s;
  while (probe_.binds.load() == binds && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(probe_.binds.load(), binds + 1);
  EXPECT_EQ(probe_.port.load(), port_);
  TestClient after = client();
  EXPECT_EQ(sorted_san_ips(after), (std::vector<std::string>{"10.9.8.7", "127.0.0.1"}));
  EXPECT_EQ(after.call<PingEndpoint>(2), 2u);
  EXPECT_EQ(before.call<PingEndpoint>(3), 3u);
}

}  // namespace
}  // namespace tarnwick::api::tarnsock
