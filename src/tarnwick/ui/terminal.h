#pragma once
// The terminal's output as the UI writes it: never a blocking write, so that a terminal that stops
// reading (a stalled ssh session, flow control) can never hold the UI, a stop request or the
// service's end.
//
//   auto out = TerminalOutput::open(STDOUT_FILENO);          // a non-blocking way to the terminal
//   (*out)->write_some(frame);                                // what the terminal takes now
//   (*out)->write_until(bytes, Clock::now() + 250ms, stop_fd); // waits for room, up to a limit
//
// The descriptor is opened anew on the same terminal with O_NONBLOCK, so the flag never touches the
// open file that the shell shares with the service; where that cannot be done, the flag is set on
// the given descriptor and put back when the output goes. Safe to use from several threads: each
// write is made under a lock, and once close() has run (the terminal has been given back) the
// screen's writes write nothing more.
//
// Lock order: TerminalOutput's lock is taken alone, never while another lock is held here.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

namespace tarnwick::ui {

using Clock = std::chrono::steady_clock;

// How a waiting write ended.
enum class WriteEnd {
  Done,      // every byte is written
  Stopped,   // the stop descriptor became readable, or `should_stop` said so
  TimedOut,  // the deadline passed first
  Closed,    // the output is closed (the terminal was given back)
  Failed,    // the terminal failed (gone, or an error)
};

class TerminalOutput {
 public:
  static std::expected<std::unique_ptr<TerminalOutput>, std::error_code> open(int fd);
  ~TerminalOutput();
  TerminalOutput(const TerminalOutput&) = delete;
  TerminalOutput& operator=(const TerminalOutput&) = delete;

  // The non-blocking descriptor: poll it for POLLOUT; its size is the terminal's.
  int fd() const { return fd_; }

  // Writes what the terminal takes now, without waiting: the count of bytes written (0 when it
  // takes none now; all of them, dropped, once the output is closed), or the terminal's error.
  std::expected<std::size_t, std::error_code> write_some(std::string_view bytes);

  // Writes `bytes` whole, waiting for room until `deadline`, until `stop_fd` (when not -1) becomes
  // readable, or until `should_stop` (checked at least every `check_every`) says so. Writes even
  // when the output is closed, unless `respect_close`.
  WriteEnd write_until(std::string_view bytes, Clock::time_point deadline, int stop_fd = -1,
                       bool (*should_stop)() = nullptr,
                       Clock::duration check_every = std::chrono::milliseconds(32),
                       bool respect_close = false);

  // True while the last write_some left bytes that belong together unwritten (a frame cut short):
  // the terminal may be inside an escape sequence.
  bool cut_short() const;

  // From now on, write_some writes nothing (and says it wrote all); returns whether this call
  // closed it (false when it was closed already). Thread-safe.
  bool close();

  // Drops what the terminal has been sent but has not read yet (stale frames of a terminal that
  // stopped reading), so that what comes next finds room.
  void drop_unread();

 private:
  TerminalOutput(int fd, bool own, int restore_flags);

  int fd_;
  bool own_;           // fd_ was opened here
  int restore_flags_;  // the flags to put back on fd_ when not own_; -1: none
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool cut_short_ = false;
};

}  // namespace tarnwick::ui
