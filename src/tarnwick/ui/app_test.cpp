// The frame, the keys and the UI thread over a pseudo-terminal, on a registry made here.

#include "tarnwick/ui/app.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  std::vector<std::pair<Serial64, DeviceState>> devices;
  auto add = [&](std::uint64_t serial, ConnectionState c, std::string name) {
    DeviceState d;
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

TEST(KeyDecoder, SequencesGiveKeysAndSwallowedInputGivesNone) {
  using ui::KeyCode;
  namespace m = ui::modifier;
  const struct {
    std::string_view bytes;
    std::vector<ui::KeyEvent> keys;
  } cases[] = {
      {"q", {key(KeyCode::Char, U'q')}},
      {"Q", {key(KeyCode::Char, U'Q')}},
      {"\x11", {key(KeyCode::Char, U'q', m::CTRL)}},
      {"\x1bq", {key(KeyCode::Char, U'q', m::ALT)}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D",
       {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {"\x1bOA\x1bOD", {key(KeyCode::Up), key(KeyCode::Left)}},
      {"\x1b[1;5C", {key(KeyCode::Right, 0, m::CTRL)}},
      {"\x1b[1;1:2D", {key(KeyCode::Left, 0, 0, ui::KeyKind::Repeat)}},
      {"\x1b[1;1:3A", {key(KeyCode::Up, 0, 0, ui::KeyKind::Release)}},
      {"\x1b[113;5u", {key(KeyCode::Char, U'q', m::CTRL)}},
      {"\x1b[27u", {key(KeyCode::Esc)}},
      {"\x1b[5~\x1b[15~", {key(KeyCode::PageUp), key(KeyCode::F, 5)}},
      {"\x1b\x1b[A", {key(KeyCode::Esc), key(KeyCode::Up)}},
      {"\xc3\xa9\r", {key(KeyCode::Char, U'é'), key(KeyCode::Enter)}},
      {"\x1b[<0;10;5M\x1b[<0;10;5mq", {key(KeyCode::Char, U'q')}},    // SGR mouse
      {"\x1b[M !!q", {key(KeyCode::Char, U'q')}},                     // legacy mouse
      {"\x1b[32;10;5Mq", {key(KeyCode::Char, U'q')}},                 // urxvt mouse
      {"\x1b[I\x1b[O", {}},                                           // focus
      {"\x1b[200~q\x1b[A\x1b\x1b[201~\x1b[B", {key(KeyCode::Down)}},  // paste
      {"\xff\x80q", {key(KeyCode::Char, U'q')}},                      // stray bytes
  };
  for (const auto& c : cases) {
    ui::KeyDecoder decoder;
    decoder.feed(c.bytes);
    std::vector<ui::KeyEvent> keys;
    while (auto k = decoder.next()) keys.push_back(*k);
    EXPECT_EQ(keys, c.keys) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(decoder.waiting()) << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, SplitInputWaitsAndALoneEscNeedsTheTimeOut) {
  ui::KeyDecoder decoder;
  const struct {
    std::string_view bytes;
    bool flush;
    std::optional<ui::KeyEvent> key;
  } steps[] = {
      {"\x1b", false, std::nullopt},
      {"[", false, std::nullopt},
      {"1;5", false, std::nullopt},
      {"A", false, key(ui::KeyCode::Up, 0, ui::modifier::CTRL)},
      {"\xc3", false, std::nullopt},
      {"\xa9", false, key(ui::KeyCode::Char, U'é')},
      {"\x1b", false, std::nullopt},
      {"", true, key(ui::KeyCode::Esc)},
      {"\x1b[", true, key(ui::KeyCode::Esc)},  // an unfinished sequence is dropped
      {"\x1b[200~abc\x1b[20", false, std::nullopt},
      {"1~", false, std::nullopt},
      {"q", false, key(ui::KeyCode::Char, U'q')},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    decoder.feed(steps[i].bytes);
    if (steps[i].flush) {
      EXPECT_TRUE(decoder.waiting());
      decoder.flush();
    }
    EXPECT_EQ(decoder.next(), steps[i].key);
    EXPECT_EQ(decoder.next(), std::nullopt);
  }
  EXPECT_FALSE(decoder.waiting());
}

// A pseudo-terminal whose output a thread keeps reading.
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
        if (!(p.revents & POLLIN)) continue;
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
  void type(std::string_view keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // Waits (generously: the machine may be loaded) until the output holds `text`.
  bool wait_for(std::string_view text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool modes_restored() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag &&
           now.c_oflag == initial_.c_oflag && now.c_cflag == initial_.c_cflag;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  termios initial_{};
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::string output_;
};

constexpr std::string_view TAKE_OVER =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
constexpr std::string_view GIVE_BACK =
    "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h";

class UiThread : public Frame {
 protected:
  // Runs the UI on `pty` until `end_it`, called once the first frame is out, has ended it.
  std::expected<UiEnd, UiFailed> run_until(Pty& pty, const std::function<void()>& end_it) {
    std::expected<UiEnd, UiFailed> result = std::unexpected(UiFailed{});
    std::thread runner([&] {
      result = run_on(pty.slave(), pty.slave(),
                      [&](const UiIo& io) { return run_app(devices_, TICK, io); });
    });
    EXPECT_TRUE(pty.wait_for("[ TARNWICK ]"));
    end_it();
    runner.join();
    EXPECT_TRUE(pty.wait_for(GIVE_BACK));
    return result;
  }
};

TEST_F(UiThread, QuitKeysEndTheUiAndTheTerminalIsGivenBackInOrder) {
  for (std::string_view quit : {"q", "\x1b", "\x1b[A\x11"}) {
    SCOPED_TRACE(testing::PrintToString(quit));
    Pty pty(60, 12);
    EXPECT_EQ(run_until(pty, [&] { pty.type(quit); }), UiEnd::Ended);
    const std::string out = pty.output();
    EXPECT_TRUE(out.starts_with(TAKE_OVER)) << testing::PrintToString(out.substr(0, 80));
    EXPECT_TRUE(out.ends_with(GIVE_BACK)) << testing::PrintToString(out.substr(out.size() - 80));
    EXPECT_TRUE(pty.modes_restored());
  }
}

TEST_F(UiThread, TerminationSignalsEndTheUiAndGetTheirHandlersBack) {
  for (int signal : {SIGTERM, SIGINT}) {
    Pty pty(60, 12);
    EXPECT_EQ(run_until(pty, [&] { ::kill(::getpid(), signal); }), UiEnd::Ended);
    EXPECT_TRUE(pty.output().ends_with(GIVE_BACK));
    EXPECT_TRUE(pty.modes_restored());
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST_F(UiThread, ErrorsAndPanicsAreReportedAfterTheTerminalIsBack) {
  {
    Pty pty(60, 12);
    const auto r =
        run_on(pty.slave(), pty.slave(), [](const UiIo&) -> std::expected<void, std::error_code> {
          return std::unexpected(std::make_error_code(std::errc::io_error));
        });
    EXPECT_EQ(r, UiEnd::Ended);
    ASSERT_TRUE(pty.wait_for("(os error 5)\r\n"));
    EXPECT_EQ(pty.output(), std::string(TAKE_OVER) + std::string(GIVE_BACK) +
                                "Input/output error (os error 5)\r\n");
  }
  {
    Pty pty(60, 12);
    const auto r =
        run_on(pty.slave(), pty.slave(), [](const UiIo&) -> std::expected<void, std::error_code> {
          throw std::logic_error("broken");
        });
    EXPECT_EQ(r, UiEnd::Panicked);
    ASSERT_TRUE(pty.wait_for("App Panicked\r\n"));
    EXPECT_EQ(pty.output(), std::string(TAKE_OVER) + std::string(GIVE_BACK) + "App Panicked\r\n");
    EXPECT_TRUE(pty.modes_restored());
  }
  // No terminal: nothing is taken over.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(run_on(fds[0], fds[1], [](const UiIo&) -> std::expected<void, std::error_code> {
    ADD_FAILURE() << "ran without a terminal";
    return {};
  }));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(UiThread, TheClosedStopSignalEndsTheUi) {
  stopper::testing::in_own_process([&] {
    Pty pty(60, 12);
    EXPECT_EQ(run_until(pty, [] { stopper::GLOBO_STOP.close(); }), UiEnd::Ended);
    EXPECT_TRUE(pty.output().ends_with(GIVE_BACK));
  });
}

}  // namespace
}  // namespace tarnwick::app
