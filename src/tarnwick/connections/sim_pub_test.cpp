// The Simulator's publishing loop in virtual time: the reading grid, its burst after a slow send,
// the spacing of log lines, and the end at a failed send. Nothing here waits for real time.

#include "tarnwick/connections/sim_pub.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt/task.h"
#include "trace/executor.h"
#include "trace/trace.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_rpc/host_client/testing.h"

namespace sim_pub_test {
namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::connections::sim_pub_test";

using namespace std::chrono_literals;
using namespace tarnwick::connections;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarHeader;
using velloc_rpc::header::VarKey;
using velloc_rpc::header::VarKeyKind;
using TimePoint = std::chrono::steady_clock::time_point;
using Ms = std::chrono::milliseconds;
namespace icd = tarnwick_sim_icd;

const VarKey TEMPERATURE = VarKey(icd::TemperatureTopic::TOPIC_KEY).shrunk_to(VarKeyKind::Key1);
const VarKey LOGGING =
    VarKey(velloc_rpc::standard_icd::LoggingTopic::TOPIC_KEY).shrunk_to(VarKeyKind::Key1);

// A frame handed to the transport, and when (in virtual time since the task began).
struct Sent {
  Ms at;
  VarHeader header;
  std::vector<std::uint8_t> body;
};

struct Script {
  TimePoint now{};  // virtual time; sleeping moves it on at once
  std::vector<Sent> sent;
  std::function<bool(const Sent&)> refuse;  // this send fails
  std::function<Ms(const Sent&)> takes;     // how long this send waits for room

  Ms elapsed() const { return std::chrono::duration_cast<Ms>(now - TimePoint{}); }
};

rt::awaitable<std::expected<void, int>> done(std::expected<void, int> r) { co_return r; }

class ScriptTx {
 public:
  using Error = int;
  explicit ScriptTx(std::shared_ptr<Script> s) : script_(std::move(s)) {}

  template <velloc::Described T>
  rt::awaitable<std::expected<void, int>> send(const VarHeader& h, const T& message) {
    const Sent s{script_->elapsed(), h, *velloc::ser::serialize_with_flavor(message)};
    if (script_->refuse && script_->refuse(s)) return done(std::unexpected(0));
    if (script_->takes) script_->now += script_->takes(s);
    script_->sent.push_back(s);
    return done({});
  }
  rt::awaitable<std::expected<void, int>> send_log_str(VarKeyKind w, std::string_view text) {
    return send(VarHeader{LOGGING.shrunk_to(w), SeqNum::seq4(0)}, std::string(text));
  }

 private:
  std::shared_ptr<Script> script_;
};

struct VirtualClock {
  using time_point = TimePoint;
  std::shared_ptr<Script> script;
  TimePoint now() const { return script->now; }
  rt::awaitable<void> sleep_until(TimePoint t) const {
    script->now = std::max(script->now, t);
    co_return;
  }
};

std::vector<Sent> on(const std::vector<Sent>& sent, const VarKey& key) {
  std::vector<Sent> out;
  for (const Sent& s : sent) {
    if (s.header.key.kind() == key.kind() && s.header.key == key) out.push_back(s);
  }
  return out;
}

class PublishingLoop : public ::testing::Test {
 protected:
  // Runs the loop with the device's own timing until a send fails, in a span of its own: devices
  // that earlier tests left may still log their end under the same target.
  std::vector<Sent> run(const std::shared_ptr<Script>& script) {
    velloc_rpc::server::Sender<ScriptTx> sender(ScriptTx(script), VarKeyKind::Key1);
    rt::block_on(rt::spawn(trace::in_span(span_, rt::executor()),
                           sim::impls::publish(sender, sim::PubTiming{}, VirtualClock{script}))
                     .join());
    return script->sent;
  }
  std::vector<std::string> lines() { return capture_.lines_in(span_); }

  velloc_rpc::host_client::testing::LogCapture capture_{"tarnwick::connections::sim"};
  trace::Span span_ = TRACE_SPAN(trace::Level::Info, "publishing_loop");
};

TEST_F(PublishingLoop, ReadingsOnTheGridLogLinesSpacedAndEndAtAFailedReading) {
  auto script = std::make_shared<Script>();
  script->refuse = [](const Sent& s) { return s.at >= 600s && s.header.key == TEMPERATURE; };
  const std::vector<Sent> sent = run(script);

  // Readings n * pi under sequence number n, every 500 ms from the start; the one due at 600 s
  // fails and ends the task.
  const std::vector<Sent> readings = on(sent, TEMPERATURE);
  ASSERT_EQ(readings.size(), 1200u);
  for (std::uint32_t n = 0; n < readings.size(); ++n) {
    EXPECT_EQ(readings[n].at, n * 500ms);
    EXPECT_EQ(readings[n].header.seq_no, SeqNum::seq4(n));
    EXPECT_EQ(velloc::de::from_bytes<icd::Temperature>(readings[n].body)->temp,
              n * 3.141592653589793);
  }

  // A log line at once, then each at least 500 ms and less than 5 s after the one before
  // (sends take no time here); over ten minutes the gaps spread over that range.
  const std::vector<Sent> logs = on(sent, LOGGING);
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0].at, 0ms);
  Ms shortest = 5000ms, longest = 0ms;
  for (std::size_t i = 1; i < logs.size(); ++i) {
    const Ms gap = logs[i].at - logs[i - 1].at;
    shortest = std::min(shortest, gap);
    longest = std::max(longest, gap);
  }
  EXPECT_GE(shortest, 500ms);
  EXPECT_LT(longest, 5000ms);
  EXPECT_LT(shortest, 1500ms);
  EXPECT_GT(longest, 4000ms);
  for (const Sent& line : logs) {
    const std::string text = *velloc::de::from_bytes<std::string>(line.body);
    EXPECT_NE(std::find(sim::CANNED_LOG_LINES.begin(), sim::CANNED_LOG_LINES.end(), text),
              sim::CANNED_LOG_LINES.end())
        << text;
  }
  EXPECT_EQ(sent.size(), readings.size() + logs.size());
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN Simulator publish task ending"});
}

TEST_F(PublishingLoop, MissedTicksComeInABurstAndTheGridHolds) {
  // The reading due at 1 s waits 1.7 s for room: the three ticks missed meanwhile go out at once
  // when it is through, then the readings keep to the grid.
  auto script = std::make_shared<Script>();
  script->takes = [](const Sent& s) {
    return s.header.key == TEMPERATURE && s.at == 1000ms ? 1700ms : 0ms;
  };
  script->refuse = [](const Sent& s) { return s.at >= 4000ms && s.header.key == TEMPERATURE; };
  const std::vector<Sent> readings = on(run(script), TEMPERATURE);
  std::vector<Ms> times;
  for (const Sent& r : readings) times.push_back(r.at);
  EXPECT_EQ(times, (std::vector<Ms>{0ms, 500ms, 1000ms, 2700ms, 2700ms, 2700ms, 3000ms, 3500ms}));
  for (std::uint32_t n = 0; n < readings.size(); ++n) {
    EXPECT_EQ(readings[n].header.seq_no, SeqNum::seq4(n));
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN Simulator publish task ending"});
}

TEST_F(PublishingLoop, EndsAtAFailedLogLine) {
  auto script = std::make_shared<Script>();
  script->refuse = [](const Sent& s) { return s.header.key == LOGGING && s.at > 0ms; };
  const std::vector<Sent> sent = run(script);
  // The first line went out at once; the second, due 0.5 to 5 s later, failed.
  ASSERT_EQ(on(sent, LOGGING).size(), 1u);
  const std::size_t readings = on(sent, TEMPERATURE).size();
  EXPECT_GE(readings, 2u);
  EXPECT_LE(readings, 10u);
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN Simulator logging task ending"});
}

}  // namespace
}  // namespace sim_pub_test
