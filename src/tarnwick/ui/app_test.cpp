// The frame, the keys and the UI thread over a pseudo-terminal, on a registry made here.

#include "tarnwick/ui/app.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/fatal.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/stopper.h"
#include "tarnwick/stopper_testing.h"
#include "tarnwick/ui/device_list.h"
#include "tarnwick/ui/run.h"
#include "testkit/files.h"

namespace tarnwick::app {
namespace {

using state::DeviceState;
using state::Serial64;
using Rows = std::vector<std::string>;

void put_device(const state::Devices& devices, std::uint64_t serial, ConnectionState connected,
                std::string name) {
  DeviceState d;
  d.serial = serial;
  d.name = std::move(name);
  d.connected = connected;
  state::RegistryTx write(devices.keyspace());
  devices.tables().devices.insert(write.tx(), Serial64::from_u64(serial), d);
  std::move(write).commit();
}

void remove_device(const state::Devices& devices, std::uint64_t serial) {
  state::RegistryTx write(devices.keyspace());
  const Serial64 key = Serial64::from_u64(serial);
  write.tx().remove(devices.tables().devices.partition(),
                    std::string_view(reinterpret_cast<const char*>(key.bytes.data()), 8));
  std::move(write).commit();
}

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(ui::use_utf8_ctype()); }

  Rows frame(std::uint16_t width, std::uint16_t height) {
    ui::Buffer buf(ui::Rect{0, 0, width, height});
    draw_frame(buf, main_);
    return buf.rows();
  }

  testkit::TempDir dir_;
  std::shared_ptr<state::Devices> devices_ =
      state::Devices::open(dir_.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
  MainWindow main_{devices_};
};

TEST_F(Frame, WithoutDevicesTheListHoldsOnlyTheSeparatorAndThePaneTheTraces) {
  EXPECT_EQ(frame(40, 8), (Rows{
                              "              [ TARNWICK ]              ",
                              "┌ [ DEVICES ] ─┐┌──────────────────────┐",
                              "│---           ││                      │",
                              "│              ││                      │",
                              "│              ││                      │",
                              "└──────────────┘│                      │",
                              "    ACTIVE: 0   │                      │",
                              "  INACTIVE: 0   └──────────────────────┘",
                          }));
  EXPECT_FALSE(main_.window.selected);
  EXPECT_FALSE(main_.window.list_state.selected);
}

TEST_F(Frame, DevicesAreSortedTheFirstSelectedAndItsViewShown) {
  put_device(*devices_, 1, ConnectionState::Disconnected, "c-gone");
  put_device(*devices_, 2, ConnectionState::Connected, "b");
  put_device(*devices_, 3, ConnectionState::Connected, " a");
  put_device(*devices_, 4, ConnectionState::Disconnected, "a very long name");
  EXPECT_EQ(frame(64, 12), (Rows{
                               "                          [ TARNWICK ]                          ",
                               "┌ [ DEVICES ] ─┐┌──────────────────────────────────────────────┐",
                               "│>  a          ││- NAME:       a                               │",
                               "│  b           ││- STATE:      Connected                       │",
                               "│  ---         ││- SERIAL:     0000000000000003                │",
                               "│  a very long ││- USB INFO:                                   │",
                               "│  c-gone      ││    - SERIAL: ???                             │",
                               "│              ││    - MFGR:   ???                             │",
                               "│              ││    - PROD:   ???                             │",
                               "└──────────────┘│----------------------------------------------│",
                               "    ACTIVE: 2   │ [ INFO ]  [ LOGS ]  [ ENDPOINTS ]  [ TOPICS ]│",
                               "  INACTIVE: 2   └──────────────────────────────────────────────┘",
                           }));
  EXPECT_EQ(main_.window.selected, Serial64::from_u64(3));
}

TEST_F(Frame, SelectionFollowsTheDeviceAndFallsBackToTheFirst) {
  put_device(*devices_, 1, ConnectionState::Disconnected, "one");
  put_device(*devices_, 2, ConnectionState::Disconnected, "two");
  frame(40, 8);
  // Only disconnected devices: the separator comes first, the first device is item 1.
  EXPECT_EQ(main_.window.list_state.selected, 1u);
  main_.window.selected = Serial64::from_u64(2);
  put_device(*devices_, 2, ConnectionState::Connected, "two");  // connects: moves above "---"
  frame(40, 8);
  EXPECT_EQ(main_.window.selected, Serial64::from_u64(2));
  EXPECT_EQ(main_.window.list_state.selected, 0u);
  remove_device(*devices_, 2);
  frame(40, 8);
  EXPECT_EQ(main_.window.selected, Serial64::from_u64(1));
  remove_device(*devices_, 1);
  frame(40, 8);
  EXPECT_FALSE(main_.window.selected);
  EXPECT_FALSE(main_.window.list_state.selected);
}

TEST_F(Frame, TheListScrollsToTheSelectedDevice) {
  for (std::uint64_t s = 1; s <= 9; ++s) {
    put_device(*devices_, s, ConnectionState::Connected, "dev" + std::to_string(s));
  }
  main_.window.selected = Serial64::from_u64(8);
  const Rows rows = frame(40, 8);
  EXPECT_EQ(
      Rows(rows.begin() + 2, rows.begin() + 5),
      (Rows{"│  dev6        ││- NAME:       dev8    │", "│  dev7        ││- STATE:      Connecte│",
            "│> dev8        ││- SERIAL:     00000000│"}));
  EXPECT_EQ(main_.window.list_state.offset, 5u);
}

ui::KeyEvent key(ui::KeyCode code, char32_t ch = 0, std::uint8_t mods = 0,
                 ui::KeyKind kind = ui::KeyKind::Press) {
  return ui::KeyEvent{code, ch, mods, kind};
}

TEST_F(Frame, KeysMoveTabsAndDevicesWithinBoundsAndQuit) {
  using ui::KeyCode;
  put_device(*devices_, 1, ConnectionState::Connected, "a");
  put_device(*devices_, 2, ConnectionState::Connected, "b");
  frame(40, 8);
  auto& w = main_.window;
  const struct {
    ui::KeyEvent key;
    std::uint8_t tab;
    std::uint64_t selected;
    KeyAction action;
  } steps[] = {
      {key(KeyCode::Left), 0, 1, KeyAction::Continue},  // stays on tab 0
      {key(KeyCode::Up), 0, 1, KeyAction::Continue},    // no wrap at the top
      {key(KeyCode::Down), 0, 2, KeyAction::Continue},
      {key(KeyCode::Down), 0, 2, KeyAction::Continue},  // nor at the bottom
      {key(KeyCode::Right), 1, 2, KeyAction::Continue},
      {key(KeyCode::Right, 0, 0, ui::KeyKind::Repeat), 1, 2, KeyAction::Continue},
      {key(KeyCode::Right, 0, 0, ui::KeyKind::Release), 1, 2, KeyAction::Continue},
      {key(KeyCode::Right), 2, 2, KeyAction::Continue},
      {key(KeyCode::Right), 3, 2, KeyAction::Continue},
      {key(KeyCode::Right), 4, 2, KeyAction::Continue},
      {key(KeyCode::Right), 5, 2, KeyAction::Continue},
      {key(KeyCode::Right), 5, 2, KeyAction::Continue},  // stays on tab 5
      {key(KeyCode::Up, 0, ui::modifier::SHIFT), 5, 1, KeyAction::Continue},
      {key(KeyCode::Char, U'Q'), 5, 1, KeyAction::Continue},
      {key(KeyCode::Char, U'x'), 5, 1, KeyAction::Continue},
      {key(KeyCode::Char, U'q', 0, ui::KeyKind::Release), 5, 1, KeyAction::Continue},
      {key(KeyCode::Char, U'q'), 5, 1, KeyAction::Quit},
      {key(KeyCode::Char, U'q', ui::modifier::CTRL), 5, 1, KeyAction::Quit},
      {key(KeyCode::Char, U'q', ui::modifier::ALT), 5, 1, KeyAction::Quit},
      {key(KeyCode::Esc), 5, 1, KeyAction::Quit},
      {key(KeyCode::Esc, 0, ui::modifier::CTRL), 5, 1, KeyAction::Quit},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(handle_key(main_, steps[i].key), steps[i].action);
    EXPECT_EQ(w.tab, steps[i].tab);
    EXPECT_EQ(w.selected, Serial64::from_u64(steps[i].selected));
  }
  // Without devices the arrows change nothing.
  MainWindow empty(devices_);
  EXPECT_EQ(handle_key(empty, key(KeyCode::Down)), KeyAction::Continue);
  EXPECT_FALSE(empty.window.selected);
}

TEST(DeviceList, SortsConnectedFirstThenByTrimmedNameAndCounts) {
  std::vector<std::pair<Serial64, state::DeviceHead>> devices;
  auto add = [&](std::uint64_t serial, ConnectionState c, std::string name) {
    state::DeviceHead d;
    d.serial = serial;
    d.connected = c;
    d.name = std::move(name);
    devices.emplace_back(Serial64::from_u64(serial), std::move(d));
  };
  add(1, ConnectionState::Disconnected, "zz");
  add(2, ConnectionState::Connected, "b");
  add(3, ConnectionState::Connected, " a");
  add(4, ConnectionState::Connected, "ab");
  add(5, ConnectionState::Disconnected, "\u00a0y");
  ui::device_list::sort_devices(devices);
  std::vector<std::string> lines;
  for (const auto& item : ui::device_list::items(devices)) lines.push_back(item.lines.at(0));
  EXPECT_EQ(lines, (Rows{" a", "ab", "b", "---", "\u00a0y", "zz"}));
  EXPECT_EQ(ui::device_list::counts(devices), (Rows{"    ACTIVE: 3", "  INACTIVE: 2"}));
}

// A pseudo-terminal whose output a thread keeps reading, unless told to stop reading (a terminal
// that takes no more bytes: a stalled ssh session).
class Pty {
 public:
  Pty(std::uint16_t cols, std::uint16_t rows) {
    winsize ws{rows, cols, 0, 0};
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::tcgetattr(slave_, &initial_);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 20) < 0 || done_) return;
        if (!(p.revents & POLLIN) || paused_) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Pty() {
    done_ = true;
    reader_.join();
    ::close(master_);
    ::close(slave_);
  }

  int slave() const { return slave_; }
  int master() const { return master_; }
  void type(std::string_view keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  void pause_reading(bool paused) { paused_ = paused; }
  // Bytes sent that nobody has read yet.
  int unread() const {
    int n = 0;
    ::ioctl(master_, FIONREAD, &n);
    return n;
  }
  void resize(std::uint16_t cols, std::uint16_t rows) {
    winsize ws{rows, cols, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &ws);
    ::kill(::getpid(), SIGWINCH);  // (the pty is not this process's controlling terminal)
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // Waits (generously: the machine may be loaded) until the output holds `text` `times` times.
  bool wait_for(std::string_view text, std::size_t times = 1) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count(output(), text) < times) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  static std::size_t count(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size()))
      ++n;
    return n;
  }
  termios modes() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return now;
  }
  bool modes_restored() const {
    const termios now = modes();
    return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag &&
           now.c_oflag == initial_.c_oflag && now.c_cflag == initial_.c_cflag;
  }
  const termios& initial() const { return initial_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  termios initial_{};
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::string output_;
};

constexpr std::string_view TAKE_OVER =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h\x1b[?2004h\x1b[?7l\x1b[?"
    "25l";
constexpr std::string_view GIVE_BACK =
    "\x1b[?2026l\x1b[0m\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?"
    "2004l\x1b[?7h"
    "\x1b[?25h";

using Result = std::expected<UiEnd, UiFailed>;
using Ms = std::chrono::milliseconds;

class UiThread : public Frame {
 protected:
  // Runs the UI on `pty` until `end_it`, called once the first frame is out, has ended it; the
  // time from `end_it` to the end of run_on goes to `took`.
  Result run_until(Pty& pty, const std::function<void()>& end_it, Ms* took = nullptr) {
    Result result = std::unexpected(UiFailed{});
    std::atomic<bool> ended{false};
    std::chrono::steady_clock::time_point end_time;
    std::thread runner([&] {
      result = run_on(pty.slave(), pty.slave(),
                      [&](const UiIo& io) { return run_app(devices_, TICK, io); });
      end_time = std::chrono::steady_clock::now();
      ended = true;
    });
    EXPECT_TRUE(pty.wait_for("[ TARNWICK ]"));
    const auto start = std::chrono::steady_clock::now();
    end_it();
    runner.join();
    if (took != nullptr) *took = std::chrono::duration_cast<Ms>(end_time - start);
    pty.pause_reading(false);
    EXPECT_TRUE(pty.wait_for(GIVE_BACK));
    return result;
  }

  // Stops reading `pty` and makes the UI send whole frames (at new sizes) until the terminal takes
  // no more.
  static void stall(Pty& pty) {
    pty.pause_reading(true);
    int last = -1;
    for (int round = 0, same = 0; round < 400 && same < 5; ++round) {
      pty.resize(round % 2 == 0 ? 200 : 199, 60);
      std::this_thread::sleep_for(Ms(20));
      const int now = pty.unread();
      same = now == last ? same + 1 : 0;
      last = now;
    }
    EXPECT_GE(last, 4000);  // (FIONREAD counts only what the line discipline holds)
  }
};

TEST_F(UiThread, QuitKeysEndTheUiAndTheTerminalIsGivenBackInOrder) {
  for (std::string_view quit : {"q", "\x1b", "\x1b[A\x11", "\x1bq"}) {
    SCOPED_TRACE(testing::PrintToString(quit));
    Pty pty(60, 12);
    EXPECT_EQ(run_until(pty, [&] { pty.type(quit); }), UiEnd::Ended);
    const std::string out = pty.output();
    EXPECT_TRUE(out.starts_with(TAKE_OVER)) << testing::PrintToString(out.substr(0, 80));
    EXPECT_TRUE(out.ends_with(GIVE_BACK)) << testing::PrintToString(out.substr(out.size() - 80));
    EXPECT_TRUE(pty.modes_restored());
  }
}

TEST_F(UiThread, PastesMouseAndFocusReportsAndCutSequencesNeverQuit) {
  Pty pty(60, 12);
  Ms took{};
  const Result r = run_until(
      pty,
      [&] {
        pty.type("\x1b[200~quit q\x1b[201~");                           // a paste
        pty.type("\x1b[<35;10;5M\x1b[<35;11;5M\x1b[M#q!\x1b[I\x1b[O");  // motion, legacy, focus
        pty.type("\x1b[");  // an arrow cut after its CSI, its rest late
        std::this_thread::sleep_for(ESC_TIMEOUT * 3);
        pty.type("B");
        std::this_thread::sleep_for(ESC_TIMEOUT * 3);
        // Still running: the frame still comes; then q.
        pty.type("q");
      },
      &took);
  EXPECT_EQ(r, UiEnd::Ended);
  EXPECT_GE(took, ESC_TIMEOUT * 6);
}

// A paste whose end marker never comes (a connection cut in the middle of it) ends once nothing
// has come for a while: q quits again.
TEST_F(UiThread, APasteThatNeverEndsStopsSwallowingKeysOnceTheInputIsQuiet) {
  Pty pty(60, 12);
  const Result r = run_until(pty, [&] {
    pty.type("\x1b[200~q quit q");
    std::this_thread::sleep_for(ui::KeyDecoder::PASTE_QUIET + Ms(300));
    pty.type("q");
    if (!pty.wait_for(GIVE_BACK)) {
      ADD_FAILURE() << "q did not quit";
      request_ui_end();
    }
  });
  EXPECT_EQ(r, UiEnd::Ended);
}

// SIGHUP and SIGQUIT end the UI through handlers of its own, which go with it; SIGTERM and SIGINT
// through request_ui_end (their thread's way), which also ends a UI that starts after it, once.
TEST_F(UiThread, HangupQuitAndEndRequestsEndTheUi) {
  for (int signal : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    Pty pty(60, 12);
    EXPECT_EQ(run_until(pty, [&] { ::kill(::getpid(), signal); }), UiEnd::Ended);
    EXPECT_TRUE(pty.output().ends_with(GIVE_BACK));
    EXPECT_TRUE(pty.modes_restored());
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
  {
    Pty pty(60, 12);
    EXPECT_EQ(run_until(pty, [] { request_ui_end(); }), UiEnd::Ended);
    EXPECT_TRUE(pty.output().ends_with(GIVE_BACK));
  }
  {
    // Requested during start-up, before the UI: it gives the terminal back as soon as it has it.
    Pty pty(60, 12);
    request_ui_end();
    const Result r = run_on(pty.slave(), pty.slave(),
                            [&](const UiIo& io) { return run_app(devices_, TICK, io); });
    EXPECT_EQ(r, UiEnd::Ended);
    EXPECT_TRUE(pty.wait_for(GIVE_BACK));
    EXPECT_TRUE(pty.modes_restored());
  }
  // The request was spent: the next UI runs until it is ended.
  Pty pty(60, 12);
  EXPECT_EQ(run_until(pty, [&] { pty.type("q"); }), UiEnd::Ended);
}

// The terminal stops reading (the UI's writes would block), then a stop request comes: the UI
// ends at once all the same, drops the frames the terminal never read, and gives the terminal
// back as soon as it reads again.
TEST_F(UiThread, AStopEndsTheUiWhileTheTerminalTakesNoBytes) {
  for (const bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "q" : "end request");
    Pty pty(200, 60);
    Ms took{};
    const Result r = run_until(
        pty,
        [&] {
          stall(pty);
          if (by_key) {
            pty.type("q");
          } else {
            request_ui_end();
          }
        },
        &took);
    EXPECT_EQ(r, UiEnd::Ended);
    // The goal is well under a second (a tick and the give-back's deadline); generous here.
    EXPECT_LT(took, Ms(5000));
    std::printf("[ stalled ] the UI ended %lld ms after the %s\n",
                static_cast<long long>(took.count()), by_key ? "q" : "end request");
    EXPECT_TRUE(pty.output().ends_with(std::string("\x18") + std::string(GIVE_BACK)))
        << testing::PrintToString(pty.output().substr(pty.output().size() - 60));
    EXPECT_TRUE(pty.modes_restored());
  }
}

// Stopped and continued (SIGSTOP, then fg): the shell had the terminal in the meantime and put it
// in line mode; SIGCONT takes it over again and redraws it whole.
TEST_F(UiThread, SigcontTakesTheTerminalOverAgainAndRedrawsItWhole) {
  Pty pty(60, 12);
  const Result r = run_until(pty, [&] {
    ASSERT_TRUE(pty.wait_for("[ TARNWICK ]"));
    ::tcsetattr(pty.slave(), TCSANOW, &pty.initial());  // the shell's line mode
    ::kill(::getpid(), SIGCONT);
    EXPECT_TRUE(pty.wait_for(TAKE_OVER, 2));
    EXPECT_TRUE(pty.wait_for("[ TARNWICK ]", 2));
    const std::string out = pty.output();
    EXPECT_NE(out.find("\x1b[2J", out.rfind(TAKE_OVER)), std::string::npos);
    EXPECT_EQ(pty.modes().c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw again
    pty.type("q");
  });
  EXPECT_EQ(r, UiEnd::Ended);
  EXPECT_TRUE(pty.modes_restored());
}

// What was typed and not read by the UI when it gives the terminal back (keys typed while the
// process was stopped) is discarded, not left for the shell to run.
TEST_F(UiThread, GivingBackDiscardsTheInputTheUiHasNotRead) {
  Pty pty(60, 12);
  const auto r = run_on(pty.slave(), pty.slave(), [&](const UiIo& io) {
    pty.type("rm -rf typed-ahead\n");
    pollfd p{io.in_fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1);
    return std::expected<LoopEnd, std::error_code>(LoopEnd::StopRequested);
  });
  EXPECT_EQ(r, UiEnd::Ended);
  EXPECT_TRUE(pty.modes_restored());
  pollfd p{pty.slave(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);
}

TEST_F(UiThread, ErrorsAndPanicsAreReportedAfterTheTerminalIsBack) {
  {
    Pty pty(60, 12);
    const auto r = run_on(pty.slave(), pty.slave(),
                          [](const UiIo&) -> std::expected<LoopEnd, std::error_code> {
                            return std::unexpected(std::make_error_code(std::errc::io_error));
                          });
    EXPECT_EQ(r, UiEnd::Ended);
    ASSERT_TRUE(pty.wait_for("(os error 5)\r\n"));
    EXPECT_EQ(pty.output(), std::string(TAKE_OVER) + std::string(GIVE_BACK) +
                                "Input/output error (os error 5)\r\n");
  }
  {
    Pty pty(60, 12);
    const auto r = run_on(pty.slave(), pty.slave(),
                          [](const UiIo&) -> std::expected<LoopEnd, std::error_code> {
                            throw std::logic_error("broken");
                          });
    EXPECT_EQ(r, UiEnd::Panicked);
    ASSERT_TRUE(pty.wait_for("App Panicked\r\n"));
    EXPECT_EQ(pty.output(), std::string(TAKE_OVER) + std::string(GIVE_BACK) + "App Panicked\r\n");
    EXPECT_TRUE(pty.modes_restored());
  }
  // No terminal: nothing is taken over, and the cause names --headless.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto r = run_on(fds[0], fds[1], [](const UiIo&) -> std::expected<LoopEnd, std::error_code> {
    ADD_FAILURE() << "ran without a terminal";
    return LoopEnd::Quit;
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().cause.find("not a terminal"), std::string::npos) << r.error().cause;
  EXPECT_NE(r.error().cause.find("--headless"), std::string::npos) << r.error().cause;
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Term, OnlyAnUnsetOrDumbTermIsRefused) {
  for (const char* term : {"xterm-256color", "xterm-kitty", "alacritty", "foot", "wezterm",
                           "tmux-256color", "screen", "linux", "vt100"}) {
    EXPECT_FALSE(term_refusal(term)) << term;
  }
  for (const char* term : {static_cast<const char*>(nullptr), "", "dumb"}) {
    const std::optional<std::string> refusal = term_refusal(term);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("TERM"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("--headless"), std::string::npos) << *refusal;
  }
}

TEST_F(UiThread, TheClosedStopSignalEndsTheUiAsAHalt) {
  stopper::testing::in_own_process([&] {
    Pty pty(60, 12);
    EXPECT_EQ(run_until(pty, [] { stopper::GLOBO_STOP.close(); }), UiEnd::Halted);
    EXPECT_TRUE(pty.output().ends_with(GIVE_BACK));
  });
}

// A fatal stop on another thread while the UI runs gives the terminal back before its message.
Pty* fatal_pty = nullptr;

void check_given_back_before_exit(std::chrono::steady_clock::time_point) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fatal_pty->master(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    const ssize_t n = ::read(fatal_pty->master(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.ends_with(GIVE_BACK) && fatal_pty->modes_restored()) std::fputs("GIVEN BACK\n", stderr);
}

TEST(UiFatalStop, GivesTheTerminalBackBeforeItsMessage) {
  // The child runs this test anew (no threads of this process's registry cross the fork).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pty pty(60, 12);
        pty.pause_reading(true);  // the check above reads the rest
        fatal_pty = &pty;
        std::atomic<bool> running{false};
        std::thread runner([&] {
          (void)run_on(pty.slave(), pty.slave(), [&](const UiIo& io) {
            running = true;
            pollfd p{io.stop_fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            return std::expected<LoopEnd, std::error_code>(LoopEnd::StopRequested);
          });
        });
        runner.detach();
        while (!running) std::this_thread::sleep_for(Ms(1));
        set_before_exit(check_given_back_before_exit);
        fatal_stop("testing", "the cause");
      },
      testing::ExitedWithCode(101), "Fatal error: testing: the cause\nGIVEN BACK\n");
}

}  // namespace
}  // namespace tarnwick::app
