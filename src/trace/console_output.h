#pragma once
// Whole lines for a file descriptor that may stop taking them (standard output into a pipe that
// nobody reads, a log collector that stalled), written by a thread of its own so that whoever
// traces never waits for the descriptor:
//
//   auto out = ConsoleOutput::start(STDOUT_FILENO, ConsoleOutput::DEFAULT_BOUND,
//                                   [](std::uint64_t n) { return notice_of(n); });
//   out->push(line);                      // queued, or dropped and counted; never waits
//   out->drain(milliseconds(250));        // before the process ends
//
// - Ordering: lines go out whole, in the order their pushes took the queue's lock. A push that
//   finds no room drops its line (a shorter one pushed after it may still find room). A stall
//   begins with the first line dropped and is over once the descriptor has taken output again and
//   the queue has caught up: a write of what was queued went out with no line dropped meanwhile.
//   Each stall is told by one notice line (`notice(count)`, made when it is written) with all the
//   lines it dropped, right after that write.
// - Bound: the lines queued and the ones being written hold `bound` bytes at most; a line longer
//   than that is always dropped. A write that fails (the reader gone) drops what it held, untold.
// - Cancellation: none; drain waits within its limit, whatever the descriptor does.
// - Misuse: destroying the output drops what is still queued and waits for the write under way,
//   so the descriptor must stay open until then, and take that write or fail it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace trace {

class ConsoleOutput {
 public:
  // A line (with its line feed) that says how many lines were dropped.
  using Notice = std::function<std::string(std::uint64_t dropped)>;

  static constexpr std::size_t DEFAULT_BOUND = 1 << 20;

  // Writes to `fd`, which it does not own, from a thread started here.
  static std::shared_ptr<ConsoleOutput> start(int fd, std::size_t bound, Notice notice);

  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;
  ~ConsoleOutput();

  // Queues `line` (whole lines, each ending with its line feed) when there is room; false when it
  // is dropped. Thread-safe; never waits for the descriptor.
  bool push(std::string_view line);

  // Waits until every line queued (and any notice due) has been written, or `limit` has passed:
  // true when all went out.
  bool drain(std::chrono::milliseconds limit);

  // Lines dropped since the start.
  std::uint64_t dropped() const;

 private:
  struct State;

  explicit ConsoleOutput(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace trace
