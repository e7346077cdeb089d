// The Simulator over its raw link: answers byte for byte, its publishing task's first readings and
// log line, and how a reset ends it. The publishing timing is checked in virtual time
// (sim_pub_test.cpp).

#include "tarnwick/connections/sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>

#include "icd/sim.h"
#include "rt/task.h"
#include "tarnwick/connections/test_util.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

using namespace tarnwick::connections;
using namespace tarnwick::connections::testing;
using namespace std::chrono_literals;
namespace icd = tarnwick_sim_icd;
namespace standard_icd = velloc_rpc::standard_icd;

const VarKey TEMPERATURE = VarKey(icd::TemperatureTopic::TOPIC_KEY).shrunk_to(VarKeyKind::Key1);
const VarKey LOGGING = VarKey(standard_icd::LoggingTopic::TOPIC_KEY).shrunk_to(VarKeyKind::Key1);

// The first reading and log line at once, then nothing while the tests run.
constexpr sim::PubTiming QUIET{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(2)};

RawHost quiet_device(std::uint64_t serial) {
  return RawHost(sim::impls::spawn_device(serial, QUIET), {TEMPERATURE, LOGGING});
}

std::string frame_hex(const RawFrame& f) {
  Frame bytes = f.header.write_to_vec();
  bytes.insert(bytes.end(), f.body.begin(), f.body.end());
  return hex(bytes);
}

TEST(Simulator, AnswersByteForByte) {
  const VarKey ping(standard_icd::PingEndpoint::REQ_KEY);
  const VarKey uid(tarnwick_fw_icd::GetUniqueIdEndpoint::REQ_KEY);
  const VarKey set(icd::SetStatusLedEndpoint::REQ_KEY);
  const VarKey get(icd::GetStatusLedEndpoint::REQ_KEY);
  struct Step {
    const char* name;
    VarKey key;
    SeqNum seq;
    const char* body;
    const char* want;  // the whole reply frame
  };
  // Replies carry 1-byte keys: ping b5, get c2's response 31, set's 8e, serial 34, errors 59.
  const std::vector<Step> steps{
      {"ping, largest u32", ping, SeqNum::seq1(1), "ff ff ff ff 0f", "00 b5 01 ff ff ff ff 0f"},
      {"ping, over-long varint", ping, SeqNum::seq1(2), "80 80 80 80 10", "00 59 02 02"},
      {"ping, empty body", ping, SeqNum::seq1(3), "", "00 59 03 02"},
      {"ping, 2-byte key and sequence number", ping.shrunk_to(VarKeyKind::Key2),
       SeqNum::seq2(0x1234), "07", "10 b5 34 12 07"},
      {"ping, 1-byte key and 4-byte sequence number", ping.shrunk_to(VarKeyKind::Key1),
       SeqNum::seq4(0xdeadbeef), "07 aa", "20 b5 ef be ad de 07"},
      {"LED black at first", get, SeqNum::seq1(4), "", "00 31 04 00 00 00"},
      {"LED set", set, SeqNum::seq1(5), "01 02 03", "00 8e 05"},
      {"LED read back", get, SeqNum::seq1(6), "", "00 31 06 01 02 03"},
      {"LED set with two bytes", set, SeqNum::seq1(7), "09 09", "00 59 07 02"},
      {"LED unchanged", get, SeqNum::seq1(8), "", "00 31 08 01 02 03"},
      {"LED set with four bytes", set, SeqNum::seq1(9), "04 05 06 07", "00 8e 09"},
      {"LED keeps the first three", get, SeqNum::seq1(10), "", "00 31 0a 04 05 06"},
      {"serial, whatever the body", uid, SeqNum::seq1(11), "ff ff", "00 34 0b 9a 02"},
      {"unknown key", VarKey(velloc_rpc::Key1{0x00}), SeqNum::seq1(12), "", "00 59 0c 04"},
  };
  rt::block_on([&]() -> rt::awaitable<void> {
    RawHost host = quiet_device(0x11a);
    // (gtest's scoped traces are per thread, and a coroutine changes threads: name each check.)
    for (const Step& s : steps) {
      co_await host.send(s.key, s.seq, unhex(s.body));
      std::optional<RawFrame> reply = co_await host.reply();
      EXPECT_TRUE(reply.has_value()) << s.name;
      if (reply) {
        EXPECT_EQ(frame_hex(*reply), s.want) << s.name;
      }
    }
  }());
}

TEST(Simulator, SchemaReportInTableOrder) {
  rt::block_on([]() -> rt::awaitable<void> {
    RawHost host = quiet_device(1);
    co_await host.send(VarKey(standard_icd::GetAllSchemasEndpoint::REQ_KEY), SeqNum::seq1(9), {});
    std::vector<std::string> names;
    for (std::uint16_t i = 0; i < 16; ++i) {
      std::optional<RawFrame> f = co_await host.reply();
      if (!f) {
        ADD_FAILURE() << "no reply " << i;
        co_return;
      }
      EXPECT_EQ(f->header.key, VarKey(standard_icd::GetAllSchemaDataTopic::TOPIC_KEY));
      EXPECT_EQ(f->header.seq_no, SeqNum::seq2(i));
      auto item = velloc::de::from_bytes<standard_icd::OwnedSchemaData>(f->body);
      if (auto* t = std::get_if<velloc_schema::schema::owned::OwnedNamedType>(&*item)) {
        names.push_back(t->name);
      }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Rgb8", "SchemaTotals", "[T; N]", "Key", "TopicDirection",
                                        "OwnedSchemaData", "Temperature"}));
    std::optional<RawFrame> totals = co_await host.reply();
    if (!totals) {
      ADD_FAILURE() << "no totals";
      co_return;
    }
    EXPECT_EQ(frame_hex(*totals), "00 61 09 07 06 00 03 00");
  }());
}

TEST(Simulator, ReadingAndLogLineAtOnce) {
  rt::block_on([]() -> rt::awaitable<void> {
    RawHost host = quiet_device(2);
    std::optional<RawFrame> a = co_await host.next();
    std::optional<RawFrame> b = co_await host.next();
    if (a->header.key == LOGGING) std::swap(a, b);
    EXPECT_EQ(frame_hex(*a), "20 f5 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(b->header.key, LOGGING);
    EXPECT_EQ(b->header.seq_no, SeqNum::seq4(0));
    auto line = velloc::de::from_bytes<std::string>(b->body);
    EXPECT_NE(std::find(sim::CANNED_LOG_LINES.begin(), sim::CANNED_LOG_LINES.end(), *line),
              sim::CANNED_LOG_LINES.end());
  }());
}

// Captures the Simulator's own events; every device a test here starts has ended, with its
// events, before the test ends.
class SimulatorTasks : public ::testing::Test {
 protected:
  std::vector<std::string> lines() { return capture_.lines(); }
  velloc_rpc::host_client::testing::LogCapture capture_{"tarnwick::connections::sim"};
};

TEST_F(SimulatorTasks, ReadingsEndWithTheLink) {
  rt::block_on([]() -> rt::awaitable<void> {
    RawHost host(sim::impls::spawn_device(3, {10ms, std::chrono::hours(1), std::chrono::hours(2)}));
    std::vector<RawFrame> readings;
    while (readings.size() < 4) {
      std::optional<RawFrame> f = co_await host.next();
      if (f->header.key == TEMPERATURE) readings.push_back(std::move(*f));
    }
    for (std::uint32_t n = 0; n < 4; ++n) EXPECT_EQ(readings[n].header.seq_no, SeqNum::seq4(n));
    EXPECT_EQ(hex(readings[1].body), "18 2d 44 54 fb 21 09 40");
    EXPECT_EQ(*velloc::de::from_bytes<icd::Temperature>(readings[3].body),
              icd::Temperature{3 * 3.141592653589793});
    // A reset closes the device's signal: the server ends at once, the publishing task at its
    // next send that loses against the signal.
    co_await host.send(VarKey(icd::BootloaderResetEndpoint::REQ_KEY), SeqNum::seq1(1), {});
    co_await host.drain();
  }());
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN Simulator publish task ending"});
}

TEST_F(SimulatorTasks, ResetThroughEveryKeyWidth) {
  // The reset key 8a a6 f6 54 46 af 21 24, folded or not, reaches the reset endpoint. Its reply
  // races the closed signal: the unit reply under a 1-byte key, or when that is lost the SerFailed
  // error reply, or when that is lost too nothing at all.
  const std::vector<std::string> keys{"8a a6 f6 54 46 af 21 24", "2c a2 e9 05", "8e ec", "62"};
  constexpr sim::PubTiming fast{5ms, 5ms, 10ms};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const Frame bytes = unhex(key);
    const auto width = static_cast<VarKeyKind>(std::countr_zero(bytes.size()));
    rt::block_on([&]() -> rt::awaitable<void> {
      RawHost host(sim::impls::spawn_device(5, fast), {TEMPERATURE, LOGGING});
      co_await host.send(VarKey::from_bytes(width, bytes), SeqNum::seq1(7), {});
      std::vector<std::string> answers;
      for (const RawFrame& f : co_await host.drain()) {
        if (f.header.seq_no.kind() == velloc_rpc::header::SeqNumKind::Seq1) {
          answers.push_back(frame_hex(f));
        }
      }
      EXPECT_LE(answers.size(), 1u);
      for (const std::string& a : answers) EXPECT_TRUE(a == "00 62 07" || a == "00 59 07 03") << a;
    }());
  }
  // Each device's publishing task ended at a failed send, with its line.
  EXPECT_EQ(lines().size(), keys.size());
}

}  // namespace
