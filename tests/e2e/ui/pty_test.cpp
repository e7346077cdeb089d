// The terminal UI of the real binary on a pseudo-terminal that the test holds: which TERM values
// it draws under (no terminfo is read) and which it refuses, input that is never keys (pastes,
// keys typed while it was stopped), and a terminal that stops reading.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "operator.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"

namespace pty_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TAKE_OVER = "\x1b[?1049h";
constexpr std::string_view GIVE_BACK =
    "\x1b[?2026l\x1b[0m\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?"
    "2004l\x1b[?7h"
    "\x1b[?25h";

// What starts the highlighted tab's title.
const std::string TAB_SHOWN = "\x1b[0;7m";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The service with a pseudo-terminal as its controlling terminal, standard input and (unless
// told otherwise) standard output; standard error goes to a file. A thread reads the terminal's
// output while reading is not paused.
class PtyUi : public e2e::Operator {
 protected:
  void TearDown() override {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    done_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }

  // Starts the service on a new terminal of 120 x 40 with exactly `env` (HOME added).
  void start_on_pty(std::map<std::string, std::string> env, bool stdout_to_file = false) {
    give_free_ports({}, env);
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    const std::string slave = ::ptsname(master_);
    winsize ws{40, 120, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &ws);
    env.try_emplace("HOME", home_.string());
    env.try_emplace("LANG", "C.UTF-8");
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = e2e::tarnwick_bin();
    char* argv[] = {bin.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own, whose controlling terminal becomes the first terminal it opens.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR, 0);
    if (stdout_to_file) {
      posix_spawn_file_actions_addopen(&actions, 1, out_file().c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      posix_spawn_file_actions_adddup2(&actions, 0, 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, &attributes, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    reader_ = std::thread([this] {
      char buf[65536];
      while (!done_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 20) < 0) return;
        if (!(p.revents & (POLLIN | POLLHUP)) || paused_) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
          // The terminal's last process has closed it; wait for the test to finish.
          std::this_thread::sleep_for(20ms);
          continue;
        }
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }

  // A device the registry knows from an earlier run, before the service starts: the UI shows it,
  // and its tabs, from its first frame.
  void store_a_device() {
    auto devices = tarnwick::state::Devices::open(
        data_dir() / "db", tarnwick::config::StorageLimits{}, tarnwick::config::BridgePolicy{});
    tarnwick::state::DeviceState device;
    device.serial = 1;
    device.name = "STORED-001";
    device.connected = tarnwick::ConnectionState::Disconnected;
    tarnwick::state::RegistryTx write(devices->keyspace());
    devices->tables().devices.insert(write.tx(), tarnwick::state::Serial64::from_u64(1), device);
    std::move(write).commit();
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool wait_for_output(std::string_view text) {
    const auto give_up = Clock::now() + 90s;
    while (!contains(output(), text)) {
      if (Clock::now() > give_up) {
        ADD_FAILURE() << "never came: " << testing::PrintToString(std::string(text));
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void type(std::string_view keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Whether the service has ended (it is left to wait_exit to reap).
  bool ended() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
  }
  // Types `bytes` however many the terminal holds at once; false when the service ends first.
  bool type_all(std::string_view bytes) {
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    while (!bytes.empty() && !ended()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
    ::fcntl(master_, F_SETFL, flags);
    return bytes.empty();
  }
  // Waits for `text` in what the terminal was sent past its first `from` bytes; a failure when the
  // service ends first. Where the text begins.
  std::optional<std::size_t> wait_running_for(std::size_t from, std::string_view text) {
    const auto give_up = Clock::now() + 90s;
    for (;;) {
      if (const std::size_t at = output().find(text, from); at != std::string::npos) return at;
      if (ended() || Clock::now() > give_up) {
        ADD_FAILURE() << (ended() ? "the service ended before " : "never came: ")
                      << testing::PrintToString(std::string(text));
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // The exit status once the service has ended within `limit`; none when it runs on (or ended
  // by a signal).
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }
  std::string err() { return testkit::read_all(err_file()); }

  int master_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> paused_{false};

 private:
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::string output_;
};

// Terminals of every kind that speak ANSI/VT, whether the host has a terminfo entry for them
// (xterm-256color) or not (xterm-kitty: Debian installs no entry for it; and no terminfo at all
// is reachable here).
TEST_F(PtyUi, EveryAnsiTermDrawsTheUiWithoutTerminfo) {
  start_on_pty(
      {{"TERM", "xterm-kitty"}, {"TERMINFO", "/nonexistent"}, {"TERMINFO_DIRS", "/nonexistent"}});
  ASSERT_TRUE(wait_for_output("[ TARNWICK ]"));
  ASSERT_TRUE(wait_for_output("┌ [ DEVICES ] ─┐┌"));
  type("q");
  EXPECT_EQ(wait_exit(60s), 0);
  EXPECT_TRUE(wait_for_output(GIVE_BACK));
  EXPECT_TRUE(output().starts_with(TAKE_OVER));
  EXPECT_EQ(err(), "") << err();
}

TEST_F(PtyUi, Xterm256ColorDrawsTheUi) {
  start_on_pty({{"TERM", "xterm-256color"}});
  ASSERT_TRUE(wait_for_output("[ TARNWICK ]"));
  type("q");
  EXPECT_EQ(wait_exit(60s), 0);
  EXPECT_TRUE(wait_for_output(GIVE_BACK));
}

// TERM=dumb or no TERM: a fatal stop that names TERM and --headless, before anything is drawn.
class RefusedTerm : public PtyUi {
 protected:
  void expect_refused(std::map<std::string, std::string> env) {
    start_on_pty(std::move(env));
    EXPECT_EQ(wait_exit(60s), 101);
    const std::string e = err();
    EXPECT_TRUE(contains(e, "Fatal error: running the terminal UI: TERM")) << e;
    EXPECT_TRUE(contains(e, "--headless")) << e;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(contains(output(), TAKE_OVER)) << testing::PrintToString(output());
  }
};

TEST_F(RefusedTerm, Dumb) { expect_refused({{"TERM", "dumb"}}); }

TEST_F(RefusedTerm, Unset) { expect_refused({}); }

TEST_F(PtyUi, StandardOutputThatIsNoTerminalStopsWithAMessage) {
  start_on_pty({{"TERM", "xterm-256color"}}, true);
  EXPECT_EQ(wait_exit(60s), 101);
  const std::string e = err();
  EXPECT_TRUE(contains(e, "standard output is not a terminal")) << e;
  EXPECT_TRUE(contains(e, "--headless")) << e;
}

// Keys typed while the service was stopped (SIGSTOP) and never read by it are not left for the
// shell once it has ended.
TEST_F(PtyUi, KeysTypedWhileStoppedAreNotLeftForTheShell) {
  start_on_pty({{"TERM", "xterm-256color"}});
  ASSERT_TRUE(wait_for_output("[ TARNWICK ]"));
  // Held open, as the shell holds it: the terminal keeps what was typed after the service ends.
  const int shell = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(shell, 0);
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
  ASSERT_TRUE(WIFSTOPPED(status));
  type("rm -rf typed-ahead\n");
  // Ended before it reads again: the stop request is looked at before the keys.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(::kill(pid_, SIGCONT), 0);
  EXPECT_EQ(wait_exit(60s), 0);
  EXPECT_TRUE(wait_for_output(GIVE_BACK));
  char left[64];
  EXPECT_EQ(::read(shell, left, sizeof left), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(shell);
}

// Keys typed while the service is stopped (SIGSTOP) are not for the UI once it continues: Right
// Right q typed then neither moves the tab nor quits; the keys typed after the redraw act.
TEST_F(PtyUi, KeysTypedWhileStoppedAreDiscardedWhenItContinues) {
  store_a_device();
  start_on_pty({{"TERM", "xterm-256color"}});
  ASSERT_TRUE(wait_for_output(TAB_SHOWN + "[ INFO ]"));
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
  ASSERT_TRUE(WIFSTOPPED(status));
  const std::size_t from = output().size();
  type("\x1b[C\x1b[Cq");
  ASSERT_EQ(::kill(pid_, SIGCONT), 0);
  // Taken over again and redrawn whole, on the same tab.
  const std::optional<std::size_t> redrawn = wait_running_for(from, TAKE_OVER);
  ASSERT_TRUE(redrawn);
  EXPECT_TRUE(wait_running_for(*redrawn, TAB_SHOWN + "[ INFO ]"));
  type("\x1b[C");
  EXPECT_TRUE(wait_running_for(*redrawn, TAB_SHOWN + "[ LOGS ]"));
  EXPECT_FALSE(contains(output().substr(from), TAB_SHOWN + "[ ENDPOINTS ]"));
  type("q");
  EXPECT_EQ(wait_exit(60s), 0);
}

// A paste of over a mebibyte whose text holds q and Esc sequences past its first mebibyte: none of
// it is a key, and the key after its end is.
TEST_F(PtyUi, APasteHoweverLongIsNeverTakenForKeys) {
  store_a_device();
  start_on_pty({{"TERM", "xterm-256color"}});
  ASSERT_TRUE(wait_for_output(TAB_SHOWN + "[ INFO ]"));
  const std::size_t from = output().size();
  const std::string paste =
      "\x1b[200~" + std::string(std::size_t{1} << 20, 'x') + "q\x1b[C\x1b[Cq\x1b[201~";
  ASSERT_TRUE(type_all(paste + "\x1b[C"));
  EXPECT_TRUE(wait_running_for(from, TAB_SHOWN + "[ LOGS ]"));
  type("q");
  EXPECT_EQ(wait_exit(60s), 0);
}

// The terminal stops reading (a stalled ssh session): the UI's frames fill what the terminal can
// hold. SIGTERM then ends the service all the same, and once the terminal reads again it finds
// the give-back at the end of what it was sent.
TEST_F(PtyUi, SigtermEndsTheServiceWhileTheTerminalTakesNoBytes) {
  start_on_pty({{"TERM", "xterm-256color"}});
  ASSERT_TRUE(wait_for_output("[ TARNWICK ]"));
  paused_ = true;
  // Whole frames at new sizes (the kernel sends SIGWINCH to the service) until nothing more fits.
  int last = -1;
  for (int round = 0, same = 0; round < 400 && same < 5; ++round) {
    winsize ws{static_cast<unsigned short>(round % 2 == 0 ? 60 : 59), 200, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &ws);
    std::this_thread::sleep_for(20ms);
    int unread = 0;
    ::ioctl(master_, FIONREAD, &unread);
    same = unread == last ? same + 1 : 0;
    last = unread;
  }
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // Generous: the goal (well under a second for the UI) is measured and reported by hand.
  const std::optional<int> status = wait_exit(30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  std::printf("[ stalled ] the service ended %lld ms after SIGTERM\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(status, 0);
  paused_ = false;
  EXPECT_TRUE(wait_for_output(GIVE_BACK));
  EXPECT_TRUE(output().ends_with(std::string("\x18") + std::string(GIVE_BACK)))
      << testing::PrintToString(output().substr(output().size() - 80));
}

}  // namespace
}  // namespace pty_test
