#include "tarnwick/ui/run.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <thread>

#include "tarnwick/debug_text.h"

namespace tarnwick {

namespace {

constexpr std::string_view ALTERNATE_SCREEN_ON = "\x1b[?1049h";
constexpr std::string_view MOUSE_ON = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
constexpr std::string_view ALTERNATE_SCREEN_OFF = "\x1b[?1049l";
constexpr std::string_view MOUSE_OFF = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";

// Where the signal handlers write; -1 while no UI runs.
std::atomic<int> wake_fd{-1};

extern "C" void on_signal(int signal) {
  const int saved = errno;
  const int fd = wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = signal == SIGWINCH ? 'W' : app::STOP_BYTE;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// While it lives, SIGTERM and SIGINT ask the UI to end and SIGWINCH to draw at once, through a
// pipe that the UI thread watches; SIGTSTP is ignored, since a stopped UI would leave the terminal
// raw. The previous dispositions come back when it goes.
class SignalPipe {
 public:
  SignalPipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_fd.store(fds_[1]);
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
  ~SignalPipe() {
    if (!ok_) return;
    for (std::size_t i = 0; i < CAUGHT.size(); ++i) ::sigaction(CAUGHT[i], &saved_[i], nullptr);
    ::sigaction(SIGTSTP, &saved_tstp_, nullptr);
    wake_fd.store(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  bool ok() const { return ok_; }
  int read_fd() const { return fds_[0]; }

 private:
  static constexpr std::array<int, 3> CAUGHT = {SIGTERM, SIGINT, SIGWINCH};
  int fds_[2] = {-1, -1};
  bool ok_ = false;
  std::array<struct sigaction, CAUGHT.size()> saved_{};
  struct sigaction saved_tstp_ {};
};

// How the UI thread ended.
struct ThreadEnd {
  enum Kind { Normal, IoError, Panicked } kind = Normal;
  std::error_code error;
};

}  // namespace

std::expected<UiEnd, UiFailed> run_on(int in_fd, int out_fd, const UiBody& body) {
  SignalPipe signals;
  if (!signals.ok()) return std::unexpected(UiFailed{});

  // Taking over.
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) return std::unexpected(UiFailed{});
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(in_fd, TCSAFLUSH, &raw) != 0) return std::unexpected(UiFailed{});
  bool taken = write_all(out_fd, ALTERNATE_SCREEN_ON) && write_all(out_fd, MOUSE_ON);

  ThreadEnd end;
  if (taken) {
    try {
      std::thread ui([&] {
        try {
          const app::UiIo io{in_fd, out_fd, signals.read_fd()};
          if (auto r = body(io); !r) {
            end = ThreadEnd{ThreadEnd::IoError, r.error()};
          }
        } catch (...) {
          // The body's Stopper has halted the service while this unwound.
          end = ThreadEnd{ThreadEnd::Panicked, {}};
        }
      });
      ui.join();
    } catch (const std::system_error&) {
      taken = false;  // the thread could not be started or waited for
    }
  }

  // Giving back: every step, whatever failed before.
  bool given_back = ::tcsetattr(in_fd, TCSAFLUSH, &saved) == 0;
  given_back = write_all(out_fd, ALTERNATE_SCREEN_OFF) && given_back;
  given_back = write_all(out_fd, MOUSE_OFF) && given_back;
  given_back = write_all(out_fd, SHOW_CURSOR) && given_back;
  if (!taken || !given_back) return std::unexpected(UiFailed{});

  switch (end.kind) {
    case ThreadEnd::Panicked:
      write_all(out_fd, "App Panicked\n");
      return UiEnd::Panicked;
    case ThreadEnd::IoError:
      write_all(out_fd, debug_os_error(end.error) + "\n");
      return UiEnd::Ended;
    default:
      return UiEnd::Ended;
  }
}

std::expected<UiEnd, UiFailed> run(std::shared_ptr<const state::Devices> devices) {
  int in_fd = STDIN_FILENO;
  int own_fd = -1;
  if (::isatty(STDIN_FILENO) == 0) {
    own_fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (own_fd < 0) return std::unexpected(UiFailed{});
    in_fd = own_fd;
  }
  auto result = run_on(in_fd, STDOUT_FILENO,
                       [&](const app::UiIo& io) { return app::run_app(devices, app::TICK, io); });
  if (own_fd >= 0) ::close(own_fd);
  return result;
}

}  // namespace tarnwick
