// The recording layer against a real registry: what each tracing call leaves in the "tracing"
// table once the queued records are stored, in the order the callbacks ran.
#include "tarnwick/tracing/db_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_testing.h"
#include "tarnwick/state/uuid7.h"
#include "testkit/files.h"
#include "trace/console.h"
#include "trace/executor.h"
#include "trace/filter.h"
#include "trace/testing.h"
#include "trace/trace.h"

namespace tarnwick::tracing {
namespace {
// A value whose formatting raises an event of its own, while its record is being encoded.
struct RaisesWhileFormatted {
  std::size_t text_size = 0;
};
// A value that counts how often it is formatted.
struct CountsFormatting {
  int* count = nullptr;
};
}  // namespace
}  // namespace tarnwick::tracing

template <>
struct fmt::formatter<tarnwick::tracing::RaisesWhileFormatted> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tarnwick::tracing::RaisesWhileFormatted& v, Context& ctx) const {
    constexpr std::string_view TRACE_TARGET = "tarnwick::tracing::db_layer_test";
    TRACE_INFO("raised while formatting", ("padding", std::string(v.text_size, 'p')));
    return fmt::format_to(ctx.out(), "{}", std::string(v.text_size, 'o'));
  }
};

template <>
struct fmt::formatter<tarnwick::tracing::CountsFormatting> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tarnwick::tracing::CountsFormatting& v, Context& ctx) const {
    ++*v.count;
    return fmt::format_to(ctx.out(), "formatted");
  }
};

namespace tarnwick::tracing {
namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::tracing::db_layer_test";

using testkit::TempDir;
using trace::Level;

// One line per stored record, in table order, with span ids shown relative to the first span id
// seen (s0, s1, ...), since the registry's ids depend on what ran before.
class Stored {
 public:
  explicit Stored(const state::Devices& devices) {
    devices.flush_traces();  // records are stored in batches, behind the callbacks
    for (const auto& [id, record] : devices.tables().tracing.all()) {
      lines_.push_back(std::visit([&](const auto& r) { return describe(r); }, record));
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::string span(std::uint64_t id) {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] == id) return "s" + std::to_string(i);
    }
    ids_.push_back(id);
    return "s" + std::to_string(ids_.size() - 1);
  }
  std::string parent(const std::optional<TraceSpanId>& p) { return p ? span(p->id) : "-"; }
  static std::string fields(const TraceFields& f) {
    std::string out;
    for (const auto& [name, value] : f) {
      out += " " + name + "=";
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              out += (value.kind() == TraceValue::Debug ? "Debug:" : "Str:") + v;
            } else if constexpr (std::is_same_v<T, bool>) {
              out += v ? "Bool:true" : "Bool:false";
            } else if constexpr (std::is_same_v<T, double>) {
              out += "F64:" + std::to_string(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              out += "I64:" + std::to_string(v);
            } else {
              out += "U64:" + std::to_string(v);
            }
          },
          value.as_variant());
    }
    return out;
  }
  std::string describe(const NewSpan& r) {
    const std::string id = span(r.id);
    return "new_span " + id + " " + r.span.metadata.name + " parent=" + parent(r.span.parent) +
           (r.span.is_root ? " root" : "");
  }
  std::string describe(const Record& r) { return "record " + span(r.id) + fields(r.records); }
  std::string describe(const RecordFollowsFrom& r) {
    return "follows " + span(r.span) + " " + span(r.follows);
  }
  std::string describe(const Event& r) {
    return "event " + r.event.metadata.target + " parent=" + parent(r.event.parent) +
           fields(r.event.fields);
  }
  std::string describe(const Enter& r) { return "enter " + span(r.id); }
  std::string describe(const Exit& r) { return "exit " + span(r.id); }
  std::string describe(const StartOfRun&) { return "start_of_run"; }
  std::string describe(const Close& r) { return "close " + span(r.id); }
  std::string describe(const IdChange& r) {
    return "id_change " + span(r.before) + " " + span(r.after);
  }

  std::vector<std::uint64_t> ids_;
  std::vector<std::string> lines_;
};

class DbLayerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<state::Devices> devices =
      state::Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});

  std::vector<std::string> stored() const { return Stored(*devices).lines(); }
};

TEST_F(DbLayerTest, SpansEventsAndTheirParents) {
  {
    trace::testing::ScopedSubscriber subscriber(
        trace::Subscriber().with(std::make_unique<DbLayer>(devices)));
    TRACE_INFO("outside");
    trace::Span root = TRACE_ROOT_SPAN(Level::Info, "root");
    {
      auto entered = root.enter();
      trace::Span child = TRACE_SPAN(Level::Debug, "child");
      TRACE_DEBUG("inside");
      TRACE_EVENT_WITH_PARENT(child, Level::Warn, "adopted");
    }
  }
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "event tarnwick::tracing::db_layer_test parent=- message=Debug:outside",
                          "new_span s0 root parent=- root",
                          "enter s0",
                          "new_span s1 child parent=s0",
                          "event tarnwick::tracing::db_layer_test parent=s0 message=Debug:inside",
                          "event tarnwick::tracing::db_layer_test parent=s1 message=Debug:adopted",
                          "close s1",
                          "exit s0",
                          "close s0",
                      }));
}

TEST_F(DbLayerTest, ValuesCopiesAndFollowsFrom) {
  {
    trace::testing::ScopedSubscriber subscriber(
        trace::Subscriber().with(std::make_unique<DbLayer>(devices)));
    trace::Span a =
        TRACE_SPAN(Level::Info, "a", ("first", std::uint64_t{1}), ("second", trace::EMPTY));
    // Values given at creation are not stored; a later value is, alone.
    a.record("second", std::int64_t{-2});
    {
      trace::Span copy = a;  // a copy keeps the span open
      trace::Span b = TRACE_SPAN(Level::Info, "b");
      b.follows_from(a);
    }
    TRACE_INFO(("formatted {}", 7), ("n", std::uint32_t{3}), ("flag", true), ("s", "text"));
  }
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "new_span s0 a parent=-",
                          "record s0 second=I64:-2",
                          "new_span s1 b parent=-",
                          "follows s1 s0",
                          "close s1",
                          "event tarnwick::tracing::db_layer_test parent=- flag=Bool:true "
                          "message=Debug:formatted 7 n=U64:3 s=Str:text",
                          "close s0",
                      }));
}

TEST_F(DbLayerTest, EveryLevelIsStoredWhateverTheConsoleShows) {
  std::ostringstream console;
  {
    trace::testing::ScopedSubscriber subscriber(
        trace::Subscriber()
            .with(std::make_unique<trace::ConsoleLayer>(console),
                  std::make_unique<trace::LevelFilter>(trace::LevelFilter::parse("error")))
            .with(std::make_unique<DbLayer>(devices)));
    TRACE_TRACE("quiet");
    TRACE_ERROR("loud");
  }
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "event tarnwick::tracing::db_layer_test parent=- message=Debug:quiet",
                          "event tarnwick::tracing::db_layer_test parent=- message=Debug:loud",
                      }));
  EXPECT_EQ(console.str().find("quiet"), std::string::npos);
  EXPECT_NE(console.str().find("loud"), std::string::npos);
}

// An event raised while another record is encoded (by a value's formatter) is stored whole, and
// so is the record being encoded, whatever their sizes.
TEST_F(DbLayerTest, AnEventRaisedWhileAnotherIsEncodedLeavesBothWhole) {
  for (const std::size_t size : {std::size_t{3}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::size_t before = stored().size();
    {
      trace::testing::ScopedSubscriber subscriber(
          trace::Subscriber().with(std::make_unique<DbLayer>(devices)));
      TRACE_INFO("outer", ("value", trace::display(RaisesWhileFormatted{size})));
    }
    const auto lines = stored();
    ASSERT_EQ(lines.size(), before + 2);
    // Ids are taken at the callbacks: the outer record's first.
    EXPECT_EQ(lines[before],
              "event tarnwick::tracing::db_layer_test parent=- message=Debug:outer "
              "value=Debug:" +
                  std::string(size, 'o'));
    EXPECT_EQ(lines[before + 1],
              "event tarnwick::tracing::db_layer_test parent=- message=Debug:raised while "
              "formatting padding=Str:" +
                  std::string(size, 'p'));
  }
}

// While the store drops records (another thread holds the write transaction it needs, and its
// queue has filled), an event costs no formatting and is counted among the dropped records; once
// the store has caught up, events are formatted and stored again.
TEST_F(DbLayerTest, WhileTheStoreDropsAnEventIsNeitherFormattedNorLost) {
  state::registry_testing::HeldWriteTx held(devices->keyspace());
  std::size_t kept = 0;
  while (devices->admit_trace()) {  // the last record pushed is dropped, then this one
    devices->record_trace(state::new_uuid_v7(), IdChange{1, 1});
    ++kept;
  }
  --kept;
  int formatted = 0;
  {
    trace::testing::ScopedSubscriber subscriber(
        trace::Subscriber().with(std::make_unique<DbLayer>(devices)));
    TRACE_INFO("dropped", ("value", trace::display(CountsFormatting{&formatted})));
    EXPECT_EQ(formatted, 0);
    held.release();
    devices->flush_traces();
    TRACE_INFO("stored", ("value", trace::display(CountsFormatting{&formatted})));
  }
  EXPECT_EQ(formatted, 1);
  const auto lines = stored();
  ASSERT_EQ(lines.size(), kept + 2);
  EXPECT_EQ(lines[kept],
            "event tarnwick::state parent=- lost=U64:3 message=Debug:Lost some trace records: the "
            "store fell behind");
  EXPECT_EQ(lines[kept + 1],
            "event tarnwick::tracing::db_layer_test parent=- message=Debug:stored "
            "value=Debug:formatted");
}

// A task spawned inside a span runs each of its steps inside it: the span is entered and left
// around every resumption, and the task's events name it as their parent.
TEST_F(DbLayerTest, SpanEnteredAroundEachCoroutineStep) {
  {
    trace::testing::ScopedSubscriber subscriber(
        trace::Subscriber().with(std::make_unique<DbLayer>(devices)));
    boost::asio::io_context io;
    {
      trace::Span span = TRACE_SPAN(Level::Info, "task");
      boost::asio::co_spawn(
          trace::in_span(span, io.get_executor()),
          []() -> boost::asio::awaitable<void> {
            TRACE_INFO("step one");
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            std::chrono::milliseconds(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
            TRACE_INFO("step two");
          },
          boost::asio::detached);
    }
    io.run();
  }
  const auto lines = stored();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "new_span s0 task parent=-");
  EXPECT_EQ(lines.back(), "close s0");
  // Each event lies inside the span (entries may nest when one step runs another of the same
  // executor), and every enter has its exit.
  int depth = 0, events = 0, enters = 0;
  for (const auto& line : lines) {
    if (line == "enter s0") {
      ++depth;
      ++enters;
    } else if (line == "exit s0") {
      EXPECT_GT(depth, 0);
      --depth;
    } else if (line.starts_with("event")) {
      EXPECT_GT(depth, 0) << line;
      EXPECT_NE(line.find("parent=s0"), std::string::npos) << line;
      ++events;
    }
  }
  EXPECT_EQ(events, 2);
  EXPECT_GE(enters, 2);  // at least once per step
  EXPECT_EQ(depth, 0);
}

}  // namespace
}  // namespace tarnwick::tracing
