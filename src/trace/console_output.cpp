#include "trace/console_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace trace {

namespace {

// Writes all of `bytes`, waiting for room as long as it takes (the writer's thread is there for
// that); false when the descriptor fails.
bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor that someone made non-blocking.
      pollfd room{fd, POLLOUT, 0};
      (void)::poll(&room, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

struct ConsoleOutput::State {
  State(int fd, std::size_t bound, Notice notice)
      : fd(fd), bound(bound), notice(std::move(notice)) {}

  // Takes what is queued and writes it, until closed. A stall is told once it is over: when a
  // write of what was queued has gone out with no line dropped meanwhile.
  void write_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return closing || !queue.empty() || stalled > 0; });
      if (closing) return;
      std::deque<std::string> batch = std::exchange(queue, {});
      const std::uint64_t dropped_before = dropped;
      writing = true;
      lock.unlock();
      std::string bytes;
      std::size_t held = 0;
      for (const std::string& line : batch) {
        bytes += line;
        held += line.size();
      }
      (void)write_fully(fd, bytes);
      lock.lock();
      queued_bytes -= held;
      if (stalled > 0 && dropped == dropped_before) {
        const std::uint64_t told = std::exchange(stalled, 0);
        lock.unlock();
        (void)write_fully(fd, notice(told));
        lock.lock();
      }
      writing = false;
      written.notify_all();
    }
  }

  const int fd;
  const std::size_t bound;
  const Notice notice;
  std::mutex mutex;
  std::condition_variable work;     // for the writer
  std::condition_variable written;  // for drain
  std::deque<std::string> queue;    // under mutex
  std::size_t queued_bytes = 0;     // of the lines queued or being written; under mutex
  std::uint64_t stalled = 0;        // lines dropped in the stall not yet told; under mutex
  std::uint64_t dropped = 0;        // under mutex
  bool writing = false;             // under mutex
  bool closing = false;             // under mutex
  std::thread writer;
};

std::shared_ptr<ConsoleOutput> ConsoleOutput::start(int fd, std::size_t bound, Notice notice) {
  auto state = std::make_unique<State>(fd, bound, std::move(notice));
  state->writer = std::thread([s = state.get()] { s->write_loop(); });
  return std::shared_ptr<ConsoleOutput>(new ConsoleOutput(std::move(state)));
}

ConsoleOutput::ConsoleOutput(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConsoleOutput::~ConsoleOutput() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->work.notify_all();
  }
  state_->writer.join();
}

bool ConsoleOutput::push(std::string_view line) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (line.size() > s.bound - s.queued_bytes) {
    ++s.stalled;
    ++s.dropped;
    // Told by the writer once the stall is over; woken if it waits (a line longer than the bound).
    s.work.notify_one();
    return false;
  }
  s.queue.emplace_back(line);
  s.queued_bytes += line.size();
  s.work.notify_one();
  return true;
}

bool ConsoleOutput::drain(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.written.wait_for(lock, limit,
                            [&] { return s.queue.empty() && s.stalled == 0 && !s.writing; });
}

std::uint64_t ConsoleOutput::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace trace
