#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "trace/console_output.h"
#include "trace/layer.h"

namespace trace {

struct ConsoleOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  bool colour = true;
  Clock clock = [] { return std::chrono::system_clock::now(); };

  // Colour unless the environment variable NO_COLOR is set and not empty.
  static ConsoleOptions from_env();
};

// Writes one line per event to a stream, each line written whole and flushed:
//
//   2024-05-06T07:08:09.123456Z  INFO sub_worker{unique_id=5}: tarnwick::concierge: Started n=1
//
// the UTC time with six fractional digits; the level right-aligned in five characters; the chain of
// spans from the outermost down to the event's parent, each as its name, its recorded fields in
// braces (none: no braces) and a colon; the target and a colon; the fields in their order, the
// message as bare text and any other field as name=value (strings quoted and escaped). A span's
// recorded fields are those it was created with followed by those recorded later. Spans produce no
// lines of their own. Put a filter on this layer to choose what it prints.
//
// On a stream, the tracing thread writes and flushes each line itself; on a ConsoleOutput (the
// service's standard output), lines are queued for the output's own thread, and those it drops
// in one stall of the output are told by one line of the same format (console_drop_notice).
class ConsoleLayer final : public Layer {
 public:
  explicit ConsoleLayer(std::ostream& out, ConsoleOptions options = ConsoleOptions::from_env());
  explicit ConsoleLayer(std::shared_ptr<ConsoleOutput> out,
                        ConsoleOptions options = ConsoleOptions::from_env());

  void on_new_span(const Attributes& attributes, SpanRef span, Context ctx) override;
  void on_record(SpanRef span, Fields values, Context ctx) override;
  void on_event(const Event& event, Context ctx) override;

 private:
  std::ostream* stream_ = nullptr;  // or:
  std::shared_ptr<ConsoleOutput> output_;
  const ConsoleOptions options_;
  std::mutex out_mutex_;  // for stream_
};

// The line, as of now, that says `dropped` console lines were dropped:
//
//   2024-05-06T07:08:09.123456Z  WARN tarnwick::console: Console lines dropped: standard output did
//   not take them dropped=12
std::string console_drop_notice(std::uint64_t dropped, const ConsoleOptions& options);

}  // namespace trace
