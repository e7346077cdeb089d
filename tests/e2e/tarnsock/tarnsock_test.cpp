// The socket API of a headless service with a simulator and an interface tester, reached as a
// client library reaches it: over loopback, plain and TLS (trusting only ca-cert.pem).

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "icd/sim.h"
#include "operator.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/local_ips.h"
#include "tarnwick/state/devices.h"

namespace tarnsock_test {
namespace {

namespace fs = std::filesystem;
using namespace tarnwick_api_icd::tarnsock;
using namespace std::chrono_literals;
using tarnwick::api::tarnsock::testing::Bytes;
using tarnwick::api::tarnsock::testing::TestClient;
using testkit::read_all;
using velloc_rpc::header::SeqNum;
namespace sim = tarnwick_sim_icd;

template <class T>
Bytes enc(const T& v) {
  Bytes out;
  velloc::ser::serialize_into(out, v);
  return out;
}

class SocketApi : public e2e::Operator {
 protected:
  // Starts the service with the socket API in `security`, and waits until both devices are
  // listed as connected.
  pid_t start_service(const char* security) {
    port_ = free_port();
    testkit::write_file(default_file(),
                        std::string("[apis.sdk]\nsecurity = \"") + security +
                            "\"\nlistener.local-only = { port = " + std::to_string(port_) + " }\n");
    const pid_t pid = start({"--headless", "--simulator-devices", "1", "--interface-testers", "1"},
                            {{"TARNWICK_LOG", "tarnwick::api::tarnsock=info"}, {"NO_COLOR", "1"}});
    const bool up = wait_until(pid, [&] {
      try {
        TestClient c = connect();
        const auto list = c.call<GetDevicesEndpoint>({});
        return list.size() == 2 &&
               std::all_of(list.begin(), list.end(), [](const auto& d) { return d.is_connected; });
      } catch (const std::exception&) {
        return false;
      }
    });
    EXPECT_TRUE(up) << read_all(out_file()) << read_all(err_file());
    return pid;
  }

  TestClient connect() {
    return tls_ ? TestClient::tls(port_, read_all(data_dir() / "ca-cert.pem"))
                : TestClient::plain(port_);
  }

  std::uint64_t serial_of(TestClient& c, const char* manufacturer) {
    for (const auto& d : c.call<GetDevicesEndpoint>({})) {
      if (d.manufacturer == manufacturer) return d.serial;
    }
    ADD_FAILURE() << "no device of " << manufacturer;
    return 0;
  }

  // Every endpoint against the running devices.
  void exercise(TestClient& c) {
    EXPECT_EQ(c.call<PingEndpoint>(42, SeqNum::seq2(700)), 42u);
    const std::uint64_t simulator = serial_of(c, "Simulator");
    const std::uint64_t tester = serial_of(c, "InterfaceTester");
    const auto schema = c.call<GetSchemasEndpoint>(simulator);
    ASSERT_TRUE(schema);
    EXPECT_FALSE(schema->endpoints.empty());
    EXPECT_FALSE(c.call<GetSchemasEndpoint>(1));

    // Proxy: the status LED set, then read back; the history keeps both exchanges.
    const sim::Rgb8 color{1, 2, 3};
    const auto set = c.call<ProxyEndpoint>({simulator, std::string(sim::SetStatusLedEndpoint::PATH),
                                            sim::SetStatusLedEndpoint::REQ_KEY,
                                            sim::SetStatusLedEndpoint::RESP_KEY, 300, enc(color)});
    EXPECT_EQ(set, (ProxyResponse{DeviceReply{sim::SetStatusLedEndpoint::RESP_KEY, 300, {}}}));
    const auto got = c.call<ProxyEndpoint>({simulator,
                                            std::string(sim::GetStatusLedEndpoint::PATH),
                                            sim::GetStatusLedEndpoint::REQ_KEY,
                                            sim::GetStatusLedEndpoint::RESP_KEY,
                                            301,
                                            {}});
    EXPECT_EQ(got,
              (ProxyResponse{DeviceReply{sim::GetStatusLedEndpoint::RESP_KEY, 301, enc(color)}}));
    struct Refusal {
      ProxyRequest req;
      const char* reason;
    };
    const Refusal refusals[] = {
        {{1,
          "simulator/status_led/get",
          sim::GetStatusLedEndpoint::REQ_KEY,
          sim::GetStatusLedEndpoint::RESP_KEY,
          1,
          {}},
         "Device not found"},
        {{tester,
          "simulator/status_led/get",
          sim::GetStatusLedEndpoint::REQ_KEY,
          sim::GetStatusLedEndpoint::RESP_KEY,
          1,
          {}},
         "Endpoint not found"},
        {{simulator,
          std::string(sim::SetStatusLedEndpoint::PATH),
          sim::SetStatusLedEndpoint::REQ_KEY,
          sim::SetStatusLedEndpoint::RESP_KEY,
          1,
          {1}},
         "Malformed request body"},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.reason);
      EXPECT_EQ(c.call<ProxyEndpoint>(r.req), (ProxyResponse{HubError{r.reason}}));
    }
    // Neither device takes messages: every publish is refused.
    EXPECT_EQ(c.call<PublishEndpoint>({simulator, "simulator/temperature",
                                       sim::TemperatureTopic::TOPIC_KEY, 1, enc(1.0)}),
              (PublishResponse{PublishFailed{"Topic not found"}}));
    EXPECT_EQ(c.call<PublishEndpoint>({2, "x", sim::TemperatureTopic::TOPIC_KEY, 1, {}}),
              (PublishResponse{PublishFailed{"Device not found"}}));

    // A stream of the temperature readings, then the stored ones.
    const auto started = c.call<StartStreamEndpoint>(
        {simulator, "simulator/temperature", sim::TemperatureTopic::TOPIC_KEY});
    ASSERT_EQ(started.index(), 0u);
    const Uuidv7 id = std::get<0>(started);
    for (int readings = 0; readings < 2;) {
      auto r = c.next();
      ASSERT_TRUE(r);
      if (r->header.key != velloc_rpc::header::VarKey(STREAM_KEY)) continue;
      const auto m = velloc::de::from_bytes<StreamMessage>(r->body);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->stream_id, id);
      EXPECT_TRUE(velloc::de::from_bytes<sim::Temperature>(m->msg));
      ++readings;
    }
    EXPECT_EQ(c.call<StopStreamEndpoint>(id), velloc::Unit{});
    EXPECT_EQ(c.call<StartStreamEndpoint>(
                  {tester, "simulator/temperature", sim::TemperatureTopic::TOPIC_KEY}),
              StreamStartResponse{NoSuchTopic{}});
    const auto stored = c.call<GetTopicsEndpoint>(
        {simulator, "simulator/temperature", sim::TemperatureTopic::TOPIC_KEY, 2});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 2u);
    EXPECT_TRUE(c.call<GetLogsEndpoint>({simulator, 100}));
    EXPECT_TRUE(c.call<GetLogsRangeEndpoint>({simulator, UnixMsTs{0}, Direction::After, 5}));
  }

  void check_history(std::uint64_t simulator) {
    auto devices = tarnwick::state::Devices::open(data_dir() / "db", {}, {});
    const auto rows = devices->most_recent_history(
        devices->tables().endpoints, tarnwick::state::Serial64::from_u64(simulator), 100);
    std::map<velloc::Uuid, int> per_pair;
    for (const auto& [key, body] : rows) ++per_pair[key.pair_id];
    // The two answered exchanges hold request and reply under one pair each.
    EXPECT_EQ(per_pair.size(), 2u);
    for (const auto& [pair, n] : per_pair) EXPECT_EQ(n, 2);
  }

  std::uint16_t port_ = 0;
  bool tls_ = false;
};

TEST_F(SocketApi, PlainEveryEndpoint) {
  const pid_t pid = start_service("insecure");
  std::uint64_t simulator = 0;
  {
    TestClient c = connect();
    exercise(c);
    simulator = serial_of(c, "Simulator");
  }
  const auto out = stop(pid).out;
  EXPECT_NE(out.find("Accepting connection"), std::string::npos);
  EXPECT_EQ(out.find("Listening..."), std::string::npos);
  check_history(simulator);
}

TEST_F(SocketApi, TlsVerifiedAgainstTheCaFileOnly) {
  tls_ = true;
  const pid_t pid = start_service("tls-self-signed");
  // A client that gives up during its handshake does not hold up the next one.
  {
    TestClient raw = TestClient::plain(port_);
    const Bytes hello{0x16, 0x03, 0x01, 0x00, 0x40, 0x01};
    raw.send_raw(hello);
  }
  TestClient c = connect();
  const auto& seen = c.tls_seen();
  EXPECT_EQ(seen.common_name, "Tarnwick SDK API");
  EXPECT_EQ(seen.chain_length, 1);  // the leaf alone: the CA stays with the clients
  EXPECT_FALSE(seen.client_cert_asked);
  std::set<std::string> want;
  for (const auto& ip : tarnwick::get_local_ips()) want.insert(ip.to_string());
  EXPECT_EQ(std::set<std::string>(seen.san_ips.begin(), seen.san_ips.end()), want);
  exercise(c);
  // openssl's own client, trusting only the CA file, verifies the leaf for 127.0.0.1 too.
  const std::string cmd = "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                          " -CAfile " + (data_dir() / "ca-cert.pem").string() +
                          " -verify_ip 127.0.0.1 -verify_return_error 2>&1";
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
  }
  EXPECT_NE(text.find("Verify return code: 0 (ok)"), std::string::npos) << text;
  const auto out = stop(pid).out;
  EXPECT_NE(out.find("Listening..."), std::string::npos);
  EXPECT_NE(out.find("Acceptor error"), std::string::npos) << out;
}

// The next temperature reading of stream `id` that `c` gets: true when one came.
bool reading_comes(TestClient& c, const Uuidv7& id) {
  while (auto r = c.next()) {
    if (r->header.key != velloc_rpc::header::VarKey(STREAM_KEY)) continue;
    const auto m = velloc::de::from_bytes<StreamMessage>(r->body);
    if (m && m->stream_id == id) return true;
  }
  return false;
}

// A flood of clients that hold their connections open, against a service whose descriptor table
// is small: the connection bound is sized below the table, so the service never runs out of
// descriptors, newcomers are served by closing the connections idle longest (never one that
// follows a topic, also when its client has ended its sending side), and the devices and the
// database go on.
TEST_F(SocketApi, AFloodOfIdleClientsWithinASmallDescriptorTable) {
  // The flood's own sockets must fit the test's table.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  constexpr std::size_t FLOOD = 400;
  if (own.rlim_cur < FLOOD + 64) GTEST_SKIP() << "descriptor limit too small for the flood";
  descriptor_limit_ = 256;
  const pid_t pid = start_service("insecure");
  TestClient follower = connect();
  TestClient half = connect();
  const StreamStartRequest temperature{serial_of(follower, "Simulator"), "simulator/temperature",
                                       sim::TemperatureTopic::TOPIC_KEY};
  const auto followed = follower.call<StartStreamEndpoint>(temperature);
  const auto half_followed = half.call<StartStreamEndpoint>(temperature);
  ASSERT_EQ(followed.index(), 0u);
  ASSERT_EQ(half_followed.index(), 0u);
  half.shutdown_write();
  std::vector<TestClient> flood;
  for (std::size_t i = 0; i < FLOOD; ++i) flood.push_back(TestClient::plain(port_));
  std::size_t open_fds = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++open_fds;
  }
  EXPECT_LT(open_fds, 256u);
  TestClient c = connect();
  const std::uint64_t simulator = serial_of(c, "Simulator");
  EXPECT_EQ(c.call<PingEndpoint>(7), 7u);
  // The devices are still recorded: the topic history grows.
  const auto rows = [&] {
    const auto stored = c.call<GetTopicsEndpoint>(
        {simulator, "simulator/temperature", sim::TemperatureTopic::TOPIC_KEY, 1000});
    return stored ? stored->size() : 0;
  };
  const std::size_t before = rows();
  EXPECT_TRUE(wait_until(pid, [&] { return rows() > before; }));
  EXPECT_TRUE(reading_comes(follower, std::get<0>(followed)));
  EXPECT_TRUE(reading_comes(half, std::get<0>(half_followed)));
  flood.clear();
  const std::string out = stop(pid).out;
  EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection limit reached, closing the connection idle longest"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnsock_test
