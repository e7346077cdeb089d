// Both API servers over a registry whose devices table has an unreadable data block: a request
// about a device whose record cannot be read gets the endpoint's failure reply (a 500 on the REST
// API), and the service goes on serving every other device. It used to stop the whole service.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rt/race.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/listener_testing.h"
#include "tarnwick/api/rest/server.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/api/tarnsock/connection.h"
#include "tarnwick/api/tarnsock/server.h"
#include "tarnwick/state/registry_testing.h"
#include "testkit/files.h"

namespace tarnwick::api::damaged_registry_test {
namespace {

namespace tsi = tarnwick_api_icd::tarnsock;
namespace standard_icd = velloc_rpc::standard_icd;
using tarnsock::testing::SeqNum;
using tarnsock::testing::TestClient;

// Sixteen lowercase hex digits, zero-padded, as the REST paths take a serial: 0x2a gives
// "000000000000002a". The buffer's 17th byte is for the terminating null.
std::string hex(std::uint64_t serial) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(serial));
  return text;
}

// Each test gets a registry of 400 devices written to disk, damaged there and opened again. SetUp
// picks one serial that can no longer be read (`lost`) and one that can (`kept`); the test body
// hands start() the server to run over `devices`, and TearDown ends that server before the members
// go.
class DamagedRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::uint64_t> serials;
    std::filesystem::path segment;
    {
      // The handle goes at the end of this scope, before the segment is damaged, so that the
      // damage is met by the registry opened afterwards and not by the one that wrote the records.
      auto fresh = open();
      serials = state::registry_testing::put_devices(*fresh, 400);
      segment = state::registry_testing::flush(dir_.path() / "db", fresh->tables().devices);
    }
    state::registry_testing::damage_block(segment, 3);
    devices = open();
    std::vector<std::uint64_t> found;
    // The listing leaves out the devices it cannot read, so comparing it with the serials written
    // shows which ones the damage took.
    for (const auto& [key, d] : devices->all_devices()) found.push_back(d.serial);
    // Guards the premise of the tests: had the damage hit no record, `lost` would stay 0 and the
    // requests would name a device that was never chosen as unreadable.
    ASSERT_LT(found.size(), serials.size());
    // Takes the first serial written that the listing lacks: with 1, 2, 3, 4 written and 1, 2, 4
    // found, `lost` is 3.
    for (std::uint64_t serial : serials) {
      if (std::ranges::count(found, serial) == 0) {
        lost = serial;
        break;
      }
    }
    kept = found.front();
  }

  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp has failed and the test body was
    // skipped; no server was started then.
    if (!stop_) return;
    // Ends the wait that start() races against the server, so the race finishes and the join below
    // returns.
    stop_->close();
    rt::block_on(server_->join());
    // No connection of the socket API outlives the registry.
    while (tarnsock::live_counts().connections + tarnsock::live_counts().handlers > 0) {
      // The counts are polled, since joining the server does not by itself show that its
      // connections and handlers have gone.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<state::Devices> open() const { return state::registry_testing::open_in(dir_); }

  // Runs the server `serve` makes (from the listener hooks) until the test ends.
  void start(std::function<rt::awaitable<void>(ListenerHooks)> serve) {
    // Made before the race, which waits on it, and kept until TearDown closes it.
    stop_ = std::make_unique<rt::WaitQueue>();
    server_.emplace(rt::spawn(rt::race(stop_->wait(), serve(probe_.hooks()))));
    // The servers are configured with port 0, so the port to connect to is known only once the
    // listener is bound.
    probe_.wait_bound();
  }

  // The status code and body of a REST request made with curl's `args`.
  std::pair<int, std::string> rest(const std::string& args, const std::string& path) const {
    // `path` is put in single quotes because its ? and & mean something to the shell; `args` goes
    // in as it is, so a caller quotes its own. The -w format adds a newline and the status code
    // after the body, and --max-time keeps a request without an answer from hanging the test.
    const std::string command = "curl -s --max-time 10 -w '\\n%{http_code}' " + args +
                                " 'http://127.0.0.1:" + std::to_string(probe_.port.load()) + path +
                                "'";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    // Splits at the last newline, as the body may hold others: "{}\n200" gives 200 and "{}".
    // Output without a newline, as when curl could not be started, gives status 0.
    const std::size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, out};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }

  // Declared before `devices`, hence destroyed after it: the directory outlasts the registry
  // opened in it.
  testkit::TempDir dir_{"damaged_registry_test"};
  std::shared_ptr<state::Devices> devices;
  std::uint64_t lost = 0;  // in the unreadable block
  std::uint64_t kept = 0;  // readable
  testing::ListenerProbe probe_;
  std::unique_ptr<rt::WaitQueue> stop_;
  std::optional<rt::JoinHandle<std::variant<std::monostate, std::monostate>>> server_;
};

// Expected word for word from both APIs: as the REST error's message and inside the socket API's
// proxy and publish failures.
const std::string UNREADABLE = "Unable to read the device from storage";

TEST_F(DamagedRegistry, RestAnswersA500ForTheUnreadableDeviceAndGoesOn) {
  start([&](ListenerHooks hooks) {
    config::file::HttpSocket cfg;
    cfg.security = config::file::Security::Insecure;
    cfg.listener.form =
        config::file::Listener::Global{{boost::asio::ip::make_address("127.0.0.1"), 0}};
    return rest::serve(devices, cfg, false, rest::ServeOptions{{}, std::move(hooks), {}});
  });
  const std::string post = "-X POST -H 'Content-Type: application/json' --data-binary ";
  const struct {
    const char* what;
    std::string args, path;
  } requests[] = {
      {"schemas", "", "/schemas"},
      {"logs", "", "/logs?count=5"},
      {"log range", "", "/logs/range?unix_ms_ts=0&direction=After&count=5"},
      {"topics", "", "/topics?path=a&key=0000000000000001&count=5"},
      {"proxy",
       post + R"('{"path":"a","req_key":"0000000000000001","resp_key":"0000000000000002",)"
              R"("seq_no":1,"body":1}')",
       "/proxy"},
      {"publish", post + R"('{"path":"a","topic_key":"0000000000000001","seq_no":1,"body":1}')",
       "/publish"},
  };
  for (const auto& r : requests) {
    const auto [status, body] = rest(r.args, "/api/devices/" + hex(lost) + r.path);
    EXPECT_EQ(status, 500) << r.what << ": " << body;
    // The match includes the space after the colon, so it depends on how the server formats its
    // JSON as well as on the text.
    EXPECT_NE(body.find("\"message\": \"" + UNREADABLE + "\""), std::string::npos) << r.what;
  }
  // A stream makes its checks after its 101: the connection then closes.
  const std::string upgrade =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='";
  // The status is already sent when the record is read, so the failure cannot show as a 500.
  // curl's output is then "\n101", which rest() splits into 101 and an empty body.
  EXPECT_EQ(rest(upgrade, "/api/devices/" + hex(lost) + "/listen?path=a&key=0000000000000001"),
            (std::pair{101, std::string()}));
  EXPECT_EQ(rest("", "/api/devices/" + hex(kept) + "/schemas").first, 200);
  EXPECT_EQ(rest("", "/api/devices").first, 200);
}

TEST_F(DamagedRegistry, SocketApiAnswersEveryEndpointsFailureReplyAndGoesOn) {
  start([&](ListenerHooks hooks) {
    config::file::SdkTcpSocket settings;
    settings.security = config::file::Security::Insecure;
    settings.listener.form =
        config::file::Listener::Global{{boost::asio::ip::make_address("127.0.0.1"), 0}};
    return tarnsock::serve(devices, settings, tarnsock::ServeOptions{{}, std::move(hooks)});
  });
  // One connection carries every call of this test, so each later reply also shows that the
  // failures before it did not end the connection.
  TestClient c = TestClient::plain(probe_.port.load());
  // The read endpoints have no failure reply of their own: the protocol's error reply comes.
  std::uint32_t seq = 0;
  // Sends one request and names the error that came back. The endpoint argument serves only for
  // its type; the other outcomes come back as strings too, so a failed comparison prints what
  // happened instead.
  auto error_reply = [&](auto endpoint, const auto& request) {
    using E = decltype(endpoint);
    const SeqNum sent = SeqNum::seq4(++seq);
    EXPECT_TRUE(c.send<E>(sent, request));
    auto reply = c.next();
    EXPECT_TRUE(reply);
    if (!reply) return std::string("(none)");
    EXPECT_EQ(reply->header.seq_no.value(), sent.value());
    // The key is checked before decoding, because the body of an ordinary reply has another type
    // and must not be read as a WireError.
    if (reply->header.key != velloc_rpc::header::VarKey(standard_icd::ERROR_KEY)) {
      return std::string("not an error reply");
    }
    auto error = velloc::de::from_bytes<standard_icd::WireError>(reply->body);
    return error ? std::string(standard_icd::debug_string(*error)) : std::string("undecodable");
  };
  EXPECT_EQ(error_reply(tsi::GetSchemasEndpoint{}, lost), "SerFailed");
  EXPECT_EQ(error_reply(tsi::GetLogsEndpoint{}, tsi::LogsRequest{lost, 5}), "SerFailed");
  EXPECT_EQ(error_reply(tsi::GetLogsRangeEndpoint{},
                        tsi::LogsRangeRequest{lost, tsi::UnixMsTs{0}, tsi::Direction::After, 5}),
            "SerFailed");
  EXPECT_EQ(error_reply(tsi::GetTopicsEndpoint{}, tsi::TopicsRequest{lost, "a", {}, 5}),
            "SerFailed");
  // The others answer with their own.
  EXPECT_EQ(c.call<tsi::ProxyEndpoint>(tsi::ProxyRequest{lost, "a", {}, {}, 1, {1}}),
            tsi::ProxyResponse{tsi::HubError{UNREADABLE}});
  EXPECT_EQ(c.call<tsi::PublishEndpoint>(tsi::PublishRequest{lost, "a", {}, 1, {1}}),
            tsi::PublishResponse{tsi::PublishFailed{UNREADABLE}});
  // This reply has no field for the text, so an unreadable device looks to the client like one
  // that is not connected.
  EXPECT_EQ(c.call<tsi::StartStreamEndpoint>(tsi::StreamStartRequest{lost, "a", {}}),
            tsi::StreamStartResponse{tsi::NoConnection{}});
  // The service goes on.
  auto report = c.call<tsi::GetSchemasEndpoint>(kept);
  EXPECT_TRUE(report);
  // The full listing passes over the damaged block as well, and must still return the devices it
  // can read.
  EXPECT_FALSE(c.call<tsi::GetDevicesEndpoint>({}).empty());
}

}  // namespace
}  // namespace tarnwick::api::damaged_registry_test
