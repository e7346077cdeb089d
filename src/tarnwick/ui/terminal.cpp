/*
 * Sends bytes to a terminal through a descriptor in non-blocking mode. open() gets that descriptor
 * by opening one of its own or by changing the flags of the given one, and the destructor undoes
 * whichever was done. write_some makes one pass and reports a count, while write_until repeats
 * such passes and sleeps in poll between them. One mutex guards the passes and the closed_ and
 * cut_short_ flags, and it is released before the sleep.
 */
#include "tarnwick/ui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tarnwick::ui {

namespace {

// Reads errno, so call it straight after the failing call, before another one can overwrite it.
std::error_code output_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

TerminalOutput::TerminalOutput(int fd, bool own, int restore_flags)
    : fd_(fd), own_(own), restore_flags_(restore_flags) {}

std::expected<std::unique_ptr<TerminalOutput>, std::error_code> TerminalOutput::open(int fd) {
  // The same terminal opened anew: an open file of its own, whose O_NONBLOCK nobody else sees.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own >= 0) {
    // Anything but a terminal is used as given: a regular file opened anew, for instance, would
    // start again at its own offset 0.
    if (::isatty(own) == 1) {
      return std::unique_ptr<TerminalOutput>(new TerminalOutput(own, true, -1));
    }
    ::close(own);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(output_error());
  // `flags` keeps the value from before the change, which is what the destructor puts back.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(output_error());
  }
  return std::unique_ptr<TerminalOutput>(new TerminalOutput(fd, false, flags));
}

TerminalOutput::~TerminalOutput() {
  if (own_) {
    ::close(fd_);
  } else if (restore_flags_ >= 0) {
    ::fcntl(fd_, F_SETFL, restore_flags_);
  }
}

std::expected<std::size_t, std::error_code> TerminalOutput::write_some(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) return bytes.size();  // given back: the frames go nowhere, at once
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(output_error());
    }
    if (n == 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The closed and error returns above leave the flag as the last completed pass set it.
  cut_short_ = written < bytes.size();
  return written;
}

WriteEnd TerminalOutput::write_until(std::string_view bytes, Clock::time_point deadline,
                                     int stop_fd, bool (*should_stop)(),
                                     Clock::duration check_every, bool respect_close) {
  for (;;) {
    {
      // The lock covers one pass, so close() can run on another thread during the poll; closed_ is
      // therefore read again on each round.
      std::lock_guard lock(mutex_);
      if (respect_close && closed_) return WriteEnd::Closed;
      while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return WriteEnd::Failed;
        }
        if (n == 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    if (bytes.empty()) return WriteEnd::Done;
    if (should_stop != nullptr && should_stop()) return WriteEnd::Stopped;
    const auto now = Clock::now();
    if (now >= deadline) return WriteEnd::TimedOut;
    const auto wait = std::min<Clock::duration>(deadline - now, check_every);
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until the
    // deadline.
    const int timeout_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return WriteEnd::Failed;
    if (stop_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) return WriteEnd::Stopped;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return WriteEnd::Failed;
  }
}

bool TerminalOutput::cut_short() const {
  std::lock_guard lock(mutex_);
  return cut_short_;
}

bool TerminalOutput::close() {
  std::lock_guard lock(mutex_);
  const bool was_open = !closed_;
  closed_ = true;
  return was_open;
}

void TerminalOutput::drop_unread() {
  std::lock_guard lock(mutex_);
  ::tcflush(fd_, TCOFLUSH);
  cut_short_ = false;
}

}  // namespace tarnwick::ui
