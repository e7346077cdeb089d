/*
 * Runs the trace macros against layers that write down each callback as one line of text, then
 * compares those lines with exact expected lists. Almost every test puts its own subscriber in
 * place for its duration, and the expected lists name spans by number, so they rely on ids
 * starting at 1 under a new subscriber. Taking the lines also clears them, so a check sees only
 * what happened since the previous one. The last test installs a subscriber that stays for the
 * rest of the process, so the test that expects none has to run before it.
 */
#include "trace/subscriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "trace/filter.h"
#include "trace/testing.h"
#include "trace/trace.h"

namespace subscriber_test {
namespace {

// The macros find this constant by name, and the expected event lines repeat its text, so the two
// must change together.
constexpr std::string_view TRACE_TARGET = "tarnwick::subscriber_test";

using trace::Level;
using trace::testing::Recording;
using trace::testing::RecordingLayer;
using trace::testing::ScopedSubscriber;
using Lines = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so lines and span ids do not carry over. Spans
// local to a test body are gone before the fixture is destroyed, as ScopedSubscriber requires.
class Callbacks : public ::testing::Test {
 protected:
  // Declared before subscriber_, whose initialiser copies this pointer into the layer.
  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
  ScopedSubscriber subscriber_{
      trace::Subscriber().with(std::make_unique<RecordingLayer>(recording_))};
};

// Counts calls of counted(), to show whether a macro evaluated its arguments. It is shared between
// tests, so each test that reads it sets it to 0 first.
int evaluations = 0;
int counted(int n) {
  ++evaluations;
  return n;
}

TEST(NoSubscriber, SpansAndEventsDoNothingAndEvaluateNothing) {
  evaluations = 0;
  // One counted call sits in the message and one in a field, because the macro must skip both.
  TRACE_ERROR(("formatted {}", counted(1)), ("n", counted(2)));
  trace::Span span = TRACE_SPAN(Level::Error, "s", ("n", counted(3)));
  EXPECT_TRUE(span.is_none());
  EXPECT_EQ(span.id(), 0u);
  // Entering and recording on a none span must be harmless, so callers need not test for it first.
  auto entered = span.enter();
  span.record("n", 4);
  EXPECT_EQ(evaluations, 0);
}

TEST_F(Callbacks, SpanLifecycleWithValuesRecordedLater) {
  {
    // "lost" is declared without a value, so it is missing from the new_span line and first shows
    // up in the record line.
    trace::Span span =
        TRACE_SPAN(Level::Info, "sub_worker", ("unique_id", uint64_t{5}), ("lost", trace::EMPTY));
    span.record("lost", uint64_t{4});
    span.record("undeclared", 1);  // ignored
    // Declared after span and therefore destroyed first, which puts "exit 1" before "close 1".
    auto entered = span.enter();
    TRACE_WARN("Lost some sub messages", ("unique_id", uint64_t{5}), ("lost", uint64_t{4}));
  }
  EXPECT_EQ(recording_->take(),
            (Lines{
                "new_span 1 sub_worker parent=- root=false unique_id=U64:5",
                "record 1 lost=U64:4",
                "enter 1",
                "event WARN tarnwick::subscriber_test parent=1 message=Debug:Lost some sub "
                "messages unique_id=U64:5 lost=U64:4",
                "exit 1",
                "close 1",
            }));
}

TEST_F(Callbacks, CloseOnlyWhenTheLastCopyGoes) {
  // The optional lets the test drop the original handle at a chosen moment while the copies live
  // on.
  auto span = std::make_optional(TRACE_SPAN(Level::Info, "s"));
  trace::Span copy = *span;
  trace::Span assigned;
  assigned = copy;
  EXPECT_EQ(assigned.id(), span->id());
  span.reset();
  // Of the three handles only assigned is left now, so no close line may have appeared yet.
  copy = trace::Span();
  EXPECT_EQ(recording_->take(), (Lines{"new_span 1 s parent=- root=false"}));
  {
    // A move hands over the last handle without closing the span; the close comes when moved
    // leaves the block.
    trace::Span moved = std::move(assigned);
    EXPECT_TRUE(assigned.is_none());
    EXPECT_EQ(recording_->take(), Lines{});
  }
  EXPECT_EQ(recording_->take(), (Lines{"close 1"}));
}

TEST_F(Callbacks, ParentRules) {
  trace::Span outer = TRACE_SPAN(Level::Info, "outer");
  // outer exists but has not been entered, so this event has no parent.
  TRACE_INFO("outside");
  {
    auto entered = outer.enter();
    trace::Span child = TRACE_SPAN(Level::Info, "child");
    trace::Span root = TRACE_ROOT_SPAN(Level::Info, "root");
    trace::Span adopted = TRACE_SPAN_WITH_PARENT(root, Level::Info, "adopted");
    // A none parent makes a root even though outer is entered: parent=- root=true.
    trace::Span orphan = TRACE_SPAN_WITH_PARENT(trace::Span(), Level::Info, "orphan");
    TRACE_INFO("inside");
    TRACE_EVENT_WITH_PARENT(root, Level::Info, "explicit");
    // Events differ from spans here: a none parent falls back to the current span, so the expected
    // line says parent=1.
    TRACE_EVENT_WITH_PARENT(trace::Span(), Level::Info, "declared without parent");
  }
  const Lines lines = recording_->take();
  const Lines expected{
      "new_span 1 outer parent=- root=false",
      "event INFO tarnwick::subscriber_test parent=- message=Debug:outside",
      "enter 1",
      "new_span 2 child parent=1 root=false",
      "new_span 3 root parent=- root=true",
      "new_span 4 adopted parent=3 root=false",
      "new_span 5 orphan parent=- root=true",
      "event INFO tarnwick::subscriber_test parent=1 message=Debug:inside",
      "event INFO tarnwick::subscriber_test parent=3 message=Debug:explicit",
      "event INFO tarnwick::subscriber_test parent=1 message=Debug:declared without parent",
  };
  // Leaving the block added close and exit lines after the expected ones, so only the beginning is
  // compared. This check keeps the iterator range below within lines.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + expected.size()), expected);
}

TEST_F(Callbacks, ChildKeepsItsParentOpen) {
  trace::Span child;
  {
    trace::Span parent = TRACE_SPAN(Level::Info, "parent");
    auto entered = parent.enter();
    child = TRACE_SPAN(Level::Info, "child");
  }
  // Discards the lines so far. Had the parent closed with its own handle, its close line would be
  // lost here and the final comparison would fail.
  recording_->take();
  child = trace::Span();
  EXPECT_EQ(recording_->take(), (Lines{"close 2", "close 1"}));
}

TEST_F(Callbacks, NestedEnterAndReentry) {
  trace::Span a = TRACE_SPAN(Level::Info, "a");
  trace::Span b = TRACE_ROOT_SPAN(Level::Info, "b");
  recording_->take();
  {
    auto in_a = a.enter();
    {
      // The entered spans are now 1, 2, 1 from the outside in. Leaving the block undoes the inner
      // two in reverse order, and "y" still has parent 1 because the first entry of a remains.
      auto in_b = b.enter();
      auto in_a_again = a.enter();
      TRACE_INFO("x");
    }
    TRACE_INFO("y");
  }
  TRACE_INFO("z");
  EXPECT_EQ(recording_->take(), (Lines{
                                    "enter 1",
                                    "enter 2",
                                    "enter 1",
                                    "event INFO tarnwick::subscriber_test parent=1 message=Debug:x",
                                    "exit 1",
                                    "exit 2",
                                    "event INFO tarnwick::subscriber_test parent=1 message=Debug:y",
                                    "exit 1",
                                    "event INFO tarnwick::subscriber_test parent=- message=Debug:z",
                                }));
}

TEST_F(Callbacks, FollowsFrom) {
  trace::Span cause = TRACE_SPAN(Level::Info, "cause");
  trace::Span effect = TRACE_SPAN(Level::Info, "effect");
  effect.follows_from(cause);
  // A none cause must add no line; if it did, back() would return that line instead of
  // "follows_from 2 1".
  effect.follows_from(trace::Span());
  EXPECT_EQ(recording_->take().back(), "follows_from 2 1");
}

TEST_F(Callbacks, ValueKinds) {
  const std::string owned = "owned";
  // The cast comes before the shift because shifting an int by 100 bits is undefined. The result
  // does not fit in 64 bits, so it is recorded as Debug text.
  const __int128 big = static_cast<__int128>(1) << 100;
  const std::error_code error = std::make_error_code(std::errc::permission_denied);
  TRACE_INFO(("{} + {} = {}", 1, 2, 3), ("i", -1), ("u", 300u), ("f", 1.0), ("b", true),
             ("s", "text"), ("o", owned), ("big", big), ("error", error),
             ("exception", std::runtime_error("boom")), ("quoted", trace::debug(owned)),
             ("shown", trace::display(1.5)), ("none", trace::EMPTY));
  // "none" was given trace::EMPTY and leaves no trace in the line. The error text comes from
  // error.message() because its wording depends on the platform.
  EXPECT_EQ(
      recording_->take(),
      (Lines{"event INFO tarnwick::subscriber_test parent=- message=Debug:1 + 2 = 3 "
             "i=I64:-1 u=U64:300 f=F64:1 b=Bool:true s=Str:text o=Str:owned "
             "big=Debug:1267650600228229401496703205376 error=Debug:" +
             error.message() + " exception=Debug:boom quoted=Debug:\"owned\" shown=Debug:1.5"}));
}

TEST_F(Callbacks, EventsOfManyThreadsSeeTheirOwnSpans) {
  constexpr int THREADS = 4;
  constexpr int EVENTS = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([] {
      trace::Span span = TRACE_ROOT_SPAN(Level::Info, "thread");
      for (int i = 0; i < EVENTS; ++i) {
        // Entering anew for each event lets enters and exits of the four threads interleave, which
        // would expose a current span shared between them.
        auto entered = span.enter();
        TRACE_INFO("tick", ("span", span.id()));
      }
    });
  }
  // Joining first ensures that all lines are written and the threads' spans are gone before the
  // lines are taken.
  for (std::thread& thread : threads) thread.join();
  int events = 0;
  for (const std::string& line : recording_->take()) {
    if (!line.starts_with("event")) continue;
    ++events;
    // Skips the 7 characters of "parent="; the comparison below cuts the rest at the next space.
    // "span=U64:" has 9 characters and is the last field, so the id runs to the end of the line.
    const std::string parent = line.substr(line.find("parent=") + 7);
    const std::string id = line.substr(line.find("span=U64:") + 9);
    EXPECT_EQ(parent.substr(0, parent.find(' ')), id) << line;
  }
  // 4 * 200 = 800 events; without this count the loop would also pass on an empty recording.
  EXPECT_EQ(events, THREADS * EVENTS);
}

// A filter that counts how often it is asked.
class CountingFilter final : public trace::Filter {
 public:
  explicit CountingFilter(std::atomic<int>& asked) : asked_(asked) {}
  // Level values rise with severity, so Info (2) and above pass while Debug (1) is refused.
  bool enabled(const trace::Metadata& metadata) const override {
    ++asked_;
    return metadata.level >= Level::Info;
  }
  // Has to agree with enabled(): callsites more verbose than this can be refused without asking
  // it.
  std::optional<Level> max_level() const override { return Level::Info; }

 private:
  std::atomic<int>& asked_;
};

TEST(PerLayerFilter, GuardsItsLayerAloneAndIsAskedOncePerCallsite) {
  auto filtered = std::make_shared<Recording>();
  auto unfiltered = std::make_shared<Recording>();
  std::atomic<int> asked{0};
  ScopedSubscriber subscriber(
      trace::Subscriber()
          .with(std::make_unique<RecordingLayer>(filtered), std::make_unique<CountingFilter>(asked))
          .with(std::make_unique<RecordingLayer>(unfiltered)));
  // The loop passes the same three callsites each time, so answers after the first round must come
  // from their cached interest.
  for (int i = 0; i < 3; ++i) {
    trace::Span quiet = TRACE_SPAN(Level::Debug, "quiet");
    auto entered = quiet.enter();
    TRACE_DEBUG("hidden");
    TRACE_INFO("shown");
  }
  // Three callsites asked once each; asking on every pass would give 9. The Debug ones reach the
  // filter because the unfiltered layer wants their level.
  EXPECT_EQ(asked.load(), 3);
  // The parent is "-" although quiet is entered, because this layer's filter refused that span.
  EXPECT_EQ(filtered->take(),
            (Lines{
                "event INFO tarnwick::subscriber_test parent=- message=Debug:shown",
                "event INFO tarnwick::subscriber_test parent=- message=Debug:shown",
                "event INFO tarnwick::subscriber_test parent=- message=Debug:shown",
            }));
  const Lines all = unfiltered->take();
  EXPECT_EQ(all.size(), 3u * 6);  // new_span, enter, two events, exit, close
  // Indices 0 to 2 are new_span, enter and "hidden" of the first round, so 3 is "shown", here with
  // the span as parent.
  EXPECT_EQ(all[3], "event INFO tarnwick::subscriber_test parent=1 message=Debug:shown");
}

TEST(PerLayerFilter, NothingBelowTheMaximumLevelIsEvaluated) {
  auto recording = std::make_shared<Recording>();
  std::atomic<int> asked{0};
  ScopedSubscriber subscriber(trace::Subscriber().with(std::make_unique<RecordingLayer>(recording),
                                                       std::make_unique<CountingFilter>(asked)));
  evaluations = 0;
  // Trace (0) is below Info (2), and the macro tests the level before it looks up the callsite's
  // interest.
  TRACE_TRACE(("{}", counted(1)), ("n", counted(2)));
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(asked.load(), 0);  // refused by the level alone
}

TEST(Install, SecondInstallFails) {
  auto first = std::make_shared<Recording>();
  ASSERT_TRUE(trace::install(trace::Subscriber().with(std::make_unique<RecordingLayer>(first))));
  // Even a subscriber without layers is refused, and the event below shows that the first one
  // still receives.
  const auto second = trace::install(trace::Subscriber());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), trace::InstallError::AlreadyInstalled);
  TRACE_INFO("after install");
  EXPECT_EQ(first->take(),
            (Lines{"event INFO tarnwick::subscriber_test parent=- message=Debug:after install"}));
  {
    // A test's scoped subscriber takes over and gives the installed one back.
    auto scoped = std::make_shared<Recording>();
    ScopedSubscriber subscriber(trace::Subscriber().with(std::make_unique<RecordingLayer>(scoped)));
    TRACE_INFO("scoped");
    EXPECT_EQ(scoped->take().size(), 1u);
  }
  TRACE_INFO("back");
  // Exactly one line: "scoped" went to the temporary recording alone.
  EXPECT_EQ(first->take().size(), 1u);
}

}  // namespace
}  // namespace subscriber_test
