// The socket API server in this process, over loopback, plain and TLS, against devices on
// in-memory links that the tests script, with a real registry in a temporary folder.

#include "tarnwick/api/tarnsock/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "rt/mpsc.h"
#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/api/tarnsock/frame_cutter.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/uuid7.h"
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

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tarnsock_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A running server on a port of its own, its registry, and its scripted devices.
class ServerTest : public ::testing::TestWithParam<Security> {
 protected:
  void SetUp() override { start(Bounds{}); }
  void TearDown() override { stop(); }

  void start(Bounds bounds) {
    auto [tx, rx] = rt::mpsc::channel<IpSet>(4);
    ip_feed_.emplace(std::move(tx));
    auto feed = std::make_shared<rt::mpsc::Receiver<IpSet>>(std::move(rx));
    ServeOptions options;
    options.bounds = bounds;
    options.hooks.local_ips = [] {
      return std::vector<IpAddress>{boost::asio::ip::make_address("127.0.0.1")};
    };
    options.hooks.wait_ip_change = [feed](IpSet) -> rt::awaitable<IpSet> {
      std::optional<IpSet> next = co_await feed->recv();
      while (!next) co_await rt::sleep(1h);
      co_return std::move(*next);
    };
    options.hooks.on_bound = [this](const boost::asio::ip::tcp::endpoint& at) {
      port_.store(at.port());
      ++binds_;
    };
    options.hooks.handshake_timeout = 2s;
    config::file::SdkTcpSocket settings;
    settings.security = GetParam();
    settings.listener.form = config::file::Listener::LocalOnly{0};
    listener_.emplace(rt::spawn(rt::race(stop_.wait(), serve(devices, settings, options))));
    while (port_.load() == 0) std::this_thread::sleep_for(1ms);
    ca_pem = devices->check_create_certs().cert_pem;
  }

  void stop() {
    stop_.close();
    rt::block_on(listener_->join());
    for (auto& link : links_) link.client.close();
    // Every connection of the test has ended before its registry goes.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (live_counts().connections + live_counts().handlers + live_counts().streams > 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    for (auto& link : links_) hct::keep_alive(std::move(link));
  }

  TestClient client() {
    return GetParam() == Security::Insecure ? TestClient::plain(port_.load())
                                            : TestClient::tls(port_.load(), ca_pem);
  }

  // A device managed with `client` as its live connection, named `name`.
  hct::Link& add_device(std::uint64_t serial, std::string name = "dev") {
    links_.push_back(hct::make_link());
    hct::Link& link = links_.back();
    rt::block_on([&]() -> rt::awaitable<void> {
      const DeviceInfo info{std::nullopt, "Maker", "Thing " + std::to_string(serial)};
      const auto id = devices->register_observed(info);
      devices->mark_connecting(*id);
      co_await devices->mark_managed(serial, info, *id, name, device_schema(), link.client);
    }());
    return link;
  }
  void run_echo(hct::Link& link) { echo_tasks_.push_back(rt::spawn(echo_device(link.device))); }

  TempFolder dir_;
  std::shared_ptr<state::Devices> devices =
      state::Devices::open(dir_.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
  std::string ca_pem;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> binds_{0};
  std::optional<rt::mpsc::Sender<IpSet>> ip_feed_;
  rt::WaitQueue stop_;
  std::optional<rt::JoinHandle<std::variant<std::monostate, std::monostate>>> listener_;
  std::deque<hct::Link> links_;
  std::vector<rt::JoinHandle<void>> echo_tasks_;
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
    devices->record_log(0x100, e);
  }
  const TopicReport count = device_schema().topics_out[0];
  devices->record_topic_out(0x100, state::new_uuid_v7(), count, {1});
  devices->record_topic_out(0x100, state::new_uuid_v7(), count, {2, 9});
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
  hct::LogCapture capture("tarnwick::api::tarnsock");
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
  hct::LogCapture capture("tarnwick::api::tarnsock");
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

}  // namespace
}  // namespace tarnwick::api::tarnsock
