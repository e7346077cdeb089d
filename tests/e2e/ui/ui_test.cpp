// The terminal UI of the real binary in a tmux pane of a fixed size: what it draws, its keys, how
// it ends, and the terminal it leaves behind.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "operator.h"

namespace ui_test {
namespace {

namespace fs = std::filesystem;
using testkit::read_all;
using testkit::write_file;

constexpr int WIDTH = 120;
constexpr int HEIGHT = 40;

// Runs a command and returns what it printed on standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// The service in a tmux pane of its own server. After the service ends, the pane's shell prints
// "EXIT:<status>" and the terminal modes that matter, then waits.
class TerminalUi : public e2e::Operator {
 protected:
  void TearDown() override { tmux("kill-server"); }

  std::string tmux(const std::string& args) {
    return output_of("tmux -S '" + socket_.string() + "' " + args + " 2>/dev/null");
  }

  void start_ui(const std::string& args) {
    give_free_ports({args}, {});
    const fs::path script = root_ / "pane.sh";
    write_file(
        script,
        "env -i HOME='" + home_.string() +
            "' LANG=C.UTF-8 TZ=UTC TERM=\"$TERM\" "
            "sh -c 'echo $$ > \"$0\"; exec \"$@\"' '" +
            pid_file().string() + "' '" + e2e::tarnwick_bin() + "' " + args +
            "\necho \"EXIT:$?\"\n"
            "stty -a | tr ' ;' '\\n\\n' | grep -x -E -e '-?(icanon|echo|isig)' | tr '\\n' ' '\n"
            "echo MODES\n"
            "sleep 600\n");
    tmux("-f /dev/null new-session -d -x " + std::to_string(WIDTH) + " -y " +
         std::to_string(HEIGHT) + " 'sh " + script.string() + "'");
  }

  fs::path pid_file() const { return root_ / "tarnwick.pid"; }

  std::string pane(bool with_styles = false) {
    return tmux(std::string("capture-pane -p") + (with_styles ? " -e" : ""));
  }

  // Polls the pane until `done` holds for it; generous, since the machine may be loaded.
  bool wait_for(const std::function<bool(const std::string&)>& done, bool with_styles = false) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < give_up) {
      if (done(pane(with_styles))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the pane never showed what was waited for; it shows:\n" << pane();
    return false;
  }
  bool wait_for_text(std::string_view text) {
    return wait_for([&](const std::string& p) { return contains(p, text); });
  }

  // Waits for the end of the service; its status, and the terminal as the service left it.
  void expect_ended_with_terminal_restored(int status) {
    ASSERT_TRUE(wait_for_text("MODES"));
    const std::string p = pane();
    EXPECT_TRUE(contains(p, "EXIT:" + std::to_string(status) + "\n")) << p;
    EXPECT_TRUE(contains(p, "isig icanon echo MODES")) << p;  // cooked mode again
    EXPECT_EQ(tmux("display -p '#{alternate_on} #{cursor_flag} #{mouse_any_flag}'"), "0 1 0\n");
  }

  const fs::path socket_ = root_ / "tmux";
};

TEST_F(TerminalUi, WithoutDevicesTheFrameShowsTheSeparatorAndTheTraceView) {
  start_ui("");
  // The USB watcher's first scan is stored as a trace event, so a date line comes.
  ASSERT_TRUE(wait_for([](const std::string& p) {
    return contains(p, "│---           ││=== ") && contains(p, "[Trace]: ");
  }));
  const std::vector<std::string> rows = lines_of(pane());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(HEIGHT));
  EXPECT_EQ(rows[0], std::string(54, ' ') + "[ TARNWICK ]");
  EXPECT_TRUE(rows[1].starts_with("┌ [ DEVICES ] ─┐┌──")) << rows[1];
  EXPECT_TRUE(rows[2].starts_with("│---           ││=== 20")) << rows[2];
  EXPECT_TRUE(rows[2].ends_with(" ===" + std::string(WIDTH - 16 - 2 - 18, ' ') + "│")) << rows[2];
  EXPECT_TRUE(rows[3].starts_with("│              ││")) << rows[3];
  EXPECT_TRUE(rows[37].starts_with("└──────────────┘│")) << rows[37];
  EXPECT_TRUE(rows[38].starts_with("    ACTIVE: 0   │")) << rows[38];
  EXPECT_TRUE(rows[39].starts_with("  INACTIVE: 0   └──")) << rows[39];
  EXPECT_TRUE(rows[39].ends_with("─┘")) << rows[39];

  tmux("send-keys q");
  expect_ended_with_terminal_restored(0);
}

TEST_F(TerminalUi, ThreeDevicesTabsAndArrows) {
  start_ui("--simulator-devices 3");
  ASSERT_TRUE(wait_for_text("    ACTIVE: 3   │"));
  std::vector<std::string> rows = lines_of(pane());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(HEIGHT));
  // The device that came first stays selected while the others sort in around it.
  std::string selected;
  for (int row = 2; row <= 4; ++row) {
    if (rows[row].starts_with("│> ")) selected = rows[row].substr(rows[row].find("> ") + 2, 10);
  }
  EXPECT_EQ(selected.size(), 10u) << pane();
  EXPECT_TRUE(rows[5].starts_with("│  ---         ││")) << rows[5];
  EXPECT_TRUE(rows[39].starts_with("  INACTIVE: 0   └")) << rows[39];
  EXPECT_TRUE(contains(rows[2], "││- NAME:       " + selected)) << rows[2];
  EXPECT_TRUE(contains(pane(), "│- STATE:      Connected")) << pane();
  EXPECT_TRUE(contains(pane(), "│    - MFGR:   Simulator")) << pane();
  EXPECT_TRUE(contains(rows[37], "│" + std::string(WIDTH - 18, '-') + "│")) << rows[37];
  EXPECT_TRUE(rows[38].starts_with(
      "    ACTIVE: 3   │ [ INFO ]  [ LOGS ]  [ ENDPOINTS ]  [ TOPICS ]  [ HISTORY ]  [ TRACING ] "))
      << rows[38];
  EXPECT_TRUE(contains(pane(true), "\x1b[7m[ INFO ]\x1b[")) << pane(true);

  const std::pair<const char*, std::string_view> tabs[] = {
      {"Right", "\x1b[7m[ LOGS ]"},    {"Right", "\x1b[7m[ ENDPOINTS ]"},
      {"Right", "\x1b[7m[ TOPICS ]"},  {"Right", "\x1b[7m[ HISTORY ]"},
      {"Right", "\x1b[7m[ TRACING ]"}, {"Right", "\x1b[7m[ TRACING ]"},
      {"Left", "\x1b[7m[ HISTORY ]"},
  };
  const std::string_view contents[] = {
      ": ",  // LOGS: time of day and the line
      "# Endpoints (by path):",
      "# Topics (by path):",
      "<-T '",
      "=== ",
      "=== ",
      "<-T '",
  };
  for (std::size_t i = 0; i < std::size(tabs); ++i) {
    SCOPED_TRACE(tabs[i].second.substr(4));
    tmux(std::string("send-keys ") + tabs[i].first);
    EXPECT_TRUE(wait_for([&](const std::string& p) { return contains(p, tabs[i].second); }, true));
    EXPECT_TRUE(wait_for_text(contents[i]));
  }

  // Up to the first device (and once more, which does nothing), then Down to the second.
  tmux("send-keys Left Left Left Left Up Up Up");
  ASSERT_TRUE(wait_for([&](const std::string& p) {
    const auto r = lines_of(p);
    return r.size() > 3 && r[2].starts_with("│> ");
  }));
  rows = lines_of(pane());
  const std::string first = rows[2].substr(rows[2].find("> ") + 2, 10);
  EXPECT_TRUE(wait_for_text("││- NAME:       " + first));
  tmux("send-keys Down");
  ASSERT_TRUE(wait_for([&](const std::string& p) {
    const auto r = lines_of(p);
    return r.size() > 3 && r[3].starts_with("│> ") && r[2].starts_with("│  ");
  }));
  rows = lines_of(pane());
  const std::string second = rows[3].substr(rows[3].find("> ") + 2, 10);
  EXPECT_TRUE(wait_for_text("││- NAME:       " + second));

  tmux("send-keys Escape");
  expect_ended_with_terminal_restored(0);
}

TEST_F(TerminalUi, SigtermEndsTheServiceAndRestoresTheTerminal) {
  start_ui("--simulator-devices 1");
  ASSERT_TRUE(wait_for_text("    ACTIVE: 1   │"));
  const pid_t pid = std::stoi(read_all(pid_file()));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_ended_with_terminal_restored(0);
}

// Sent from another shell, SIGHUP and SIGQUIT end the service as SIGTERM does, the terminal
// given back first.
TEST_F(TerminalUi, HangupAndQuitSignalsEndTheServiceAndRestoreTheTerminal) {
  for (const int signal : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    start_ui("--simulator-devices 1");
    ASSERT_TRUE(wait_for_text("    ACTIVE: 1   │"));
    const pid_t pid = std::stoi(read_all(pid_file()));
    ASSERT_EQ(::kill(pid, signal), 0);
    expect_ended_with_terminal_restored(0);
    // The next run's server must not start before this one has gone: a server that exits
    // unlinks its socket path, the next one's by then.
    const pid_t server = std::stoi(tmux("display -p '#{pid}'"));
    tmux("kill-server");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::kill(server, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs::remove(pid_file());
    // The next run listens on a port free by then: another process may have taken this one.
    fs::remove(default_file());
  }
}

// Stopped (SIGSTOP) while something else writes on its terminal and sets it to line mode, then
// continued: the UI is in raw mode again (an arrow key acts at once) and redrawn whole.
TEST_F(TerminalUi, StoppedAndContinuedTheUiTakesTheTerminalBackAndRedraws) {
  start_ui("--simulator-devices 1");
  ASSERT_TRUE(wait_for_text("    ACTIVE: 1   │"));
  const pid_t pid = std::stoi(read_all(pid_file()));
  const std::string tty = tmux("display -p '#{pane_tty}'");
  ASSERT_FALSE(tty.empty());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::string pane_tty = tty.substr(0, tty.size() - 1);
  output_of("stty sane < " + pane_tty + "; printf '\\033[2J\\033[HSCRIBBLED' > " + pane_tty);
  ASSERT_TRUE(wait_for_text("SCRIBBLED"));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(wait_for([](const std::string& p) {
    return !contains(p, "SCRIBBLED") && contains(p, "    ACTIVE: 1   │");
  }));
  tmux("send-keys Right");
  EXPECT_TRUE(wait_for([](const std::string& p) { return contains(p, "\x1b[7m[ LOGS ]"); }, true));
  tmux("send-keys q");
  expect_ended_with_terminal_restored(0);
}

// Bracketed paste is on while the UI runs: pasted text, q and Esc included, does nothing.
TEST_F(TerminalUi, PastedTextIsIgnored) {
  start_ui("");
  ASSERT_TRUE(wait_for_text("[ TARNWICK ]"));
  EXPECT_EQ(tmux("display -p '#{pane_in_mode} #{alternate_on}'"), "0 1\n");
  tmux("set-buffer -b pasted 'q quit \x1b q'");
  tmux("paste-buffer -p -b pasted");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(contains(pane(), "EXIT:")) << pane();
  EXPECT_TRUE(contains(pane(), "[ TARNWICK ]")) << pane();
  tmux("send-keys q");
  expect_ended_with_terminal_restored(0);
}

// A task fails at start-up while the UI runs (the socket API's port is taken): the service halts,
// and once the terminal is back the error lines that headless would have printed say why; the
// run ends as a fatal stop.
TEST_F(TerminalUi, AHaltWhileTheUiRunsPrintsItsCauseOnceTheTerminalIsBack) {
  const testkit::TakenPort taken;
  const std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all);
  write_file(default_file(),
             "[apis.sdk]\nlistener.local-only = { port = " + std::to_string(taken.port()) + " }\n");
  start_ui("");
  ASSERT_TRUE(wait_for_text("MODES"));
  // (Joined: the pane wraps long lines.)
  std::string p = pane();
  std::erase(p, '\n');
  EXPECT_TRUE(contains(p, "ERROR tarnwick::api::tarnsock: Cannot listen")) << p;
  EXPECT_TRUE(contains(p, "addr=\"" + addr + "\"")) << p;
  EXPECT_TRUE(contains(p, "set `listener` under [apis.sdk]")) << p;
  EXPECT_TRUE(contains(p, "file=\"" + default_file().string() + "\"")) << p;
  EXPECT_TRUE(contains(p, "Panic detected, halting system")) << p;
  expect_ended_with_terminal_restored(101);
}

TEST_F(TerminalUi, WithoutATerminalTheUiCannotStart) {
  const e2e::Outcome r = run({});
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(contains(r.err, "running the terminal UI")) << r.err;
  EXPECT_TRUE(contains(r.err, "not a terminal")) << r.err;
  EXPECT_TRUE(contains(r.err, "--headless")) << r.err;
}

}  // namespace
}  // namespace ui_test
