#pragma once

// Helpers for tests of code that traces. Not for production code.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trace/subscriber.h"

namespace trace {
namespace detail {
struct Dispatcher;
}

namespace testing {

// Puts a subscriber in place for the guard's lifetime, in place of the installed one if any.
// No other thread may trace, and no span of the replaced subscriber may be used, while the guard
// is made or destroyed; spans made under it must be gone before it is.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(Subscriber subscriber);
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;
  ~ScopedSubscriber();

 private:
  std::unique_ptr<detail::Dispatcher> previous_;
};

// The callbacks a RecordingLayer saw, one line each, thread-safe:
//   new_span <id> <name> parent=<id|-> root=<true|false>[ <field>...]
//   record <id> <field>...
//   follows_from <id> <id>
//   event <LEVEL> <target> parent=<id|->[ <field>...]
//   enter <id> | exit <id> | close <id> | id_change <id> <id>
// where a field is name=Kind:text, e.g. message=Debug:Sub worker started or lost=U64:4, and the
// event's parent is the one Context::event_parent gives.
class Recording {
 public:
  void add(std::string line);
  // The lines so far; clears them.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingLayer final : public Layer {
 public:
  explicit RecordingLayer(std::shared_ptr<Recording> recording)
      : recording_(std::move(recording)) {}

  void on_new_span(const Attributes& attributes, SpanRef span, Context ctx) override;
  void on_record(SpanRef span, Fields values, Context ctx) override;
  void on_follows_from(SpanRef span, SpanRef follows, Context ctx) override;
  void on_event(const Event& event, Context ctx) override;
  void on_enter(SpanRef span, Context ctx) override;
  void on_exit(SpanRef span, Context ctx) override;
  void on_close(SpanRef span, Context ctx) override;
  void on_id_change(SpanId before, SpanId after, Context ctx) override;

 private:
  std::shared_ptr<Recording> recording_;
};

}  // namespace testing
}  // namespace trace
