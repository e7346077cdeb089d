#include "tarnwick/ui/run.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "tarnwick/debug_text.h"
#include "tarnwick/fatal.h"
#include "tarnwick/stopper.h"
#include "tarnwick/ui/terminal.h"

namespace tarnwick {

namespace {

using namespace std::chrono_literals;
using ui::Clock;
using ui::TerminalOutput;
using ui::WriteEnd;

// Alternate screen; mouse capture (normal, button, any-motion, urxvt and SGR reports); bracketed
// paste; no automatic margins (a character in the last column never scrolls the screen); cursor
// hidden.
constexpr std::string_view TAKE_OVER =
    "\x1b[?1049h"
    "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h"
    "\x1b[?2004h\x1b[?7l\x1b[?25l";
// What a frame cut short may have left on (synchronized output, whose terminal would hold the
// screen; reverse video), then the modes of TAKE_OVER off, in the same order, and the cursor shown.
constexpr std::string_view GIVE_BACK =
    "\x1b[?2026l\x1b[0m"
    "\x1b[?1049l"
    "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"
    "\x1b[?2004l\x1b[?7h\x1b[?25h";
// CAN: ends an escape sequence that a frame cut short left open in the terminal.
constexpr std::string_view CANCEL = "\x18";

// How long giving back waits for the terminal to take its bytes, and so does what is printed
// after it: a terminal that does not read by then is left as it is.
constexpr auto GIVE_BACK_TIME = 300ms;
// Taking over waits for the terminal without a limit, but not past a stop request.
constexpr auto TAKE_OVER_TIME = 24h;

// Where the signal handlers write; -1 while no UI runs.
std::atomic<int> stop_write_fd{-1};
std::atomic<int> wake_write_fd{-1};

extern "C" void on_signal(int signal) {
  const int saved = errno;
  char byte = 'W';
  int fd = wake_write_fd.load(std::memory_order_relaxed);
  if (signal == SIGCONT) {
    byte = app::CONTINUE_BYTE;
  } else if (signal != SIGWINCH) {
    byte = app::STOP_BYTE;
    fd = stop_write_fd.load(std::memory_order_relaxed);
  }
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

bool stop_signal_closed() { return stopper::GLOBO_STOP.is_closed(); }

// An end requested (request_ui_end) while no UI ran, for the next one; and the order between a
// request and a UI's start or end.
std::mutex end_request_mutex;
bool end_requested = false;  // under end_request_mutex

void write_stop_byte(int fd) {
  const char byte = app::STOP_BYTE;
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

// While it lives, SIGHUP and SIGQUIT make the stop pipe readable (it is never drained, so it stays
// readable), as request_ui_end does (SIGTERM's and SIGINT's way: they are held for a thread of
// their own), and SIGWINCH and SIGCONT each put a byte into the wake pipe; SIGTSTP is ignored (the
// terminal sends none in raw mode; one sent from elsewhere would stop the UI with the terminal
// raw). The previous dispositions come back when it goes.
class SignalPipes {
 public:
  SignalPipes() {
    if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_write_fd.store(wake_[1]);
    {
      std::lock_guard lock(end_request_mutex);
      stop_write_fd.store(stop_[1]);
      if (std::exchange(end_requested, false)) write_stop_byte(stop_[1]);
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < CAUGHT.size(); ++i) ::sigaction(CAUGHT[i], &action, &saved_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTSTP, &ignore, &saved_tstp_);
    ok_ = true;
  }
  ~SignalPipes() {
    if (ok_) {
      for (std::size_t i = 0; i < CAUGHT.size(); ++i) ::sigaction(CAUGHT[i], &saved_[i], nullptr);
      ::sigaction(SIGTSTP, &saved_tstp_, nullptr);
      {
        std::lock_guard lock(end_request_mutex);
        stop_write_fd.store(-1);
      }
      wake_write_fd.store(-1);
    }
    for (int fd : {stop_[0], stop_[1], wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SignalPipes(const SignalPipes&) = delete;
  SignalPipes& operator=(const SignalPipes&) = delete;

  bool ok() const { return ok_; }
  int stop_fd() const { return stop_[0]; }
  int wake_fd() const { return wake_[0]; }

 private:
  static constexpr std::array<int, 4> CAUGHT = {SIGHUP, SIGQUIT, SIGWINCH, SIGCONT};
  int stop_[2] = {-1, -1};
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::array<struct sigaction, CAUGHT.size()> saved_{};
  struct sigaction saved_tstp_ {};
};

std::string errno_text(int error) { return std::strerror(error); }

// Blocks or unblocks SIGCONT in the calling thread (`how`: SIG_BLOCK or SIG_UNBLOCK).
void mask_sigcont(int how) {
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  ::pthread_sigmask(how, &cont, nullptr);
}

// Keys typed for the UI that it has not read (typed while the process was stopped, say) are not
// for what reads the terminal next: the shell, or the UI once it goes on.
void discard_unread_input(int in_fd) { ::tcflush(in_fd, TCIFLUSH); }

// The terminal while the UI holds it: what giving it back needs, given back once, from whichever
// thread comes first (the hosting thread at the end, or a fatal stop on any thread).
class Holding {
 public:
  Holding(int in_fd, const termios& saved, std::shared_ptr<TerminalOutput> out)
      : in_fd_(in_fd), saved_(saved), out_(std::move(out)) {}

  // Restores the modes and writes the give-back commands, within GIVE_BACK_TIME. The error when
  // the modes could not be restored on a terminal that is still there.
  std::optional<std::string> give_back() {
    std::lock_guard lock(mutex_);
    if (done_) return result_;
    done_ = true;
    out_->close();  // the UI's frames stop here
    if (::tcsetattr(in_fd_, TCSANOW, &saved_) != 0 && errno != EIO && errno != ENXIO) {
      result_ = "the terminal's modes could not be restored: " + errno_text(errno);
    }
    discard_unread_input(in_fd_);
    const auto deadline = Clock::now() + GIVE_BACK_TIME;
    std::string bytes(GIVE_BACK);
    if (out_->cut_short()) {
      // A frame was cut short: what the terminal has not read of it is stale.
      out_->drop_unread();
      bytes.insert(0, CANCEL);
    }
    WriteEnd end = out_->write_until(bytes, Clock::now() + GIVE_BACK_TIME / 3);
    if (end == WriteEnd::TimedOut) {
      // The terminal reads nothing: drop the frames it has not read, which frees the room.
      out_->drop_unread();
      end = out_->write_until(std::string(CANCEL) + std::string(GIVE_BACK), deadline);
    }
    given_back_ = end == WriteEnd::Done;
    return result_;
  }

  // Prints `text` after the give-back, unless the terminal took none of that.
  void print(std::string_view text) {
    if (given_back_) out_->write_until(text, Clock::now() + GIVE_BACK_TIME);
  }

 private:
  const int in_fd_;
  const termios saved_;
  const std::shared_ptr<TerminalOutput> out_;
  std::mutex mutex_;
  bool done_ = false;
  bool given_back_ = false;
  std::optional<std::string> result_;
};

// The terminal a UI holds now, for a fatal stop on another thread.
std::timed_mutex holding_mutex;
Holding* holding = nullptr;

void give_back_before_fatal_message() {
  std::unique_lock lock(holding_mutex, std::defer_lock);
  if (!lock.try_lock_for(GIVE_BACK_TIME)) return;
  if (holding != nullptr) holding->give_back();
}

// Registers `h` for fatal stops while it lives.
class Registered {
 public:
  explicit Registered(Holding& h) {
    std::lock_guard lock(holding_mutex);
    holding = &h;
    set_before_fatal_message(give_back_before_fatal_message);
  }
  ~Registered() {
    set_before_fatal_message(nullptr);
    std::lock_guard lock(holding_mutex);
    holding = nullptr;
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
};

// How the UI thread ended.
struct ThreadEnd {
  enum Kind { Normal, Halted, IoError, Panicked } kind = Normal;
  std::error_code error;
};

}  // namespace

std::optional<std::string> term_refusal(const char* term) {
  constexpr std::string_view NEEDS =
      "the terminal UI needs a terminal that takes ANSI/VT control sequences";
  constexpr std::string_view OR_HEADLESS = "; or run with --headless, without the terminal UI";
  if (term == nullptr || *term == '\0') {
    return "TERM is not set: " + std::string(NEEDS) +
           " (set TERM to its name, e.g. TERM=xterm-256color)" + std::string(OR_HEADLESS);
  }
  if (std::string_view(term) == "dumb") {
    return "TERM=dumb names a terminal without cursor control: " + std::string(NEEDS) +
           " (set TERM to its name, e.g. TERM=xterm-256color)" + std::string(OR_HEADLESS);
  }
  return std::nullopt;
}

std::expected<UiEnd, UiFailed> run_on(int in_fd, int out_fd, const UiBody& body) {
  if (::isatty(in_fd) != 1 || ::isatty(out_fd) != 1) {
    return std::unexpected(
        UiFailed{std::string(::isatty(out_fd) != 1 ? "standard output" : "standard input") +
                 " is not a terminal: the terminal UI needs one for its keys "
                 "and its screen; run with --headless to run without it"});
  }
  SignalPipes signals;
  if (!signals.ok()) {
    return std::unexpected(UiFailed{"no pipe for the signal handlers: " + errno_text(errno)});
  }
  auto opened = TerminalOutput::open(out_fd);
  if (!opened) {
    return std::unexpected(UiFailed{"the terminal cannot be written: " + opened.error().message()});
  }
  std::shared_ptr<TerminalOutput> out = std::move(*opened);

  // Taking over.
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) {
    return std::unexpected(UiFailed{"the terminal's modes cannot be read: " + errno_text(errno)});
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  // TCSANOW: TCSAFLUSH would first wait for the terminal to read what it was sent.
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    return std::unexpected(UiFailed{"raw mode cannot be set: " + errno_text(errno)});
  }
  discard_unread_input(in_fd);
  Holding holding(in_fd, saved, out);
  Registered registered(holding);
  const WriteEnd taken = out->write_until(TAKE_OVER, Clock::now() + TAKE_OVER_TIME,
                                          signals.stop_fd(), stop_signal_closed);

  ThreadEnd end;
  bool thread_failed = false;
  if (taken == WriteEnd::Done) {
    try {
      std::thread ui([&] {
        // SIGCONT's handler runs on this thread (blocked on every other one, see
        // keep_sigcont_for_the_ui), before it goes on after a stop: the loop sees the stop before
        // it acts on what was typed meanwhile.
        mask_sigcont(SIG_UNBLOCK);
        try {
          app::UiIo io;
          io.in_fd = in_fd;
          io.out_fd = out_fd;
          io.wake_fd = signals.wake_fd();
          io.stop_fd = signals.stop_fd();
          io.out = out;
          io.on_continue = [&] {
            // Stopped and continued: the shell has had the terminal in the meantime, and what was
            // typed while the UI was stopped was not meant for it.
            ::tcsetattr(in_fd, TCSANOW, &raw);
            discard_unread_input(in_fd);
            return std::string(TAKE_OVER);
          };
          if (auto r = body(io); !r) {
            end = ThreadEnd{ThreadEnd::IoError, r.error()};
          } else if (*r == app::LoopEnd::Halted) {
            end = ThreadEnd{ThreadEnd::Halted, {}};
          }
        } catch (...) {
          // The body's Stopper has halted the service while this unwound.
          end = ThreadEnd{ThreadEnd::Panicked, {}};
        }
      });
      ui.join();
    } catch (const std::system_error& e) {
      thread_failed = true;  // the thread could not be started or waited for
      end.error = e.code();
    }
  } else if (taken == WriteEnd::Failed) {
    end = ThreadEnd{ThreadEnd::IoError, std::make_error_code(std::errc::io_error)};
  } else if (stop_signal_closed()) {
    end = ThreadEnd{ThreadEnd::Halted, {}};
  }

  // Giving back: every step, whatever failed before.
  const std::optional<std::string> not_given_back = holding.give_back();
  if (thread_failed) {
    return std::unexpected(UiFailed{"the UI thread could not be run: " + end.error.message()});
  }
  if (not_given_back) return std::unexpected(UiFailed{*not_given_back});

  switch (end.kind) {
    case ThreadEnd::Panicked:
      holding.print("App Panicked\n");
      return UiEnd::Panicked;
    case ThreadEnd::IoError:
      holding.print(debug_os_error(end.error) + "\n");
      return UiEnd::Ended;
    case ThreadEnd::Halted:
      return UiEnd::Halted;
    default:
      return UiEnd::Ended;
  }
}

void keep_sigcont_for_the_ui() { mask_sigcont(SIG_BLOCK); }

void request_ui_end() {
  std::lock_guard lock(end_request_mutex);
  if (const int fd = stop_write_fd.load(); fd >= 0) {
    write_stop_byte(fd);
  } else {
    end_requested = true;
  }
}

std::expected<UiEnd, UiFailed> run(std::shared_ptr<const state::Devices> devices) {
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    if (auto refusal = term_refusal(std::getenv("TERM"))) {
      return std::unexpected(UiFailed{*refusal});
    }
  }
  return run_on(STDIN_FILENO, STDOUT_FILENO,
                [&](const app::UiIo& io) { return app::run_app(devices, app::TICK, io); });
}

}  // namespace tarnwick
