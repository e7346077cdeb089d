#pragma once
// Runs the built tarnwick binary as an operator would, in a temporary folder holding an empty
// HOME; each run gets only the variables it names (and the sanitizers' options, when set).
//
// A run that ends by itself is run(); a headless service, which runs until it is ended from
// outside, is start()ed, watched through its console (wait_for_output) and stop()ped with SIGTERM,
// as an operator or a service manager ends it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/files.h"
#include "testkit/ports.h"

namespace e2e {

namespace fs = std::filesystem;

// The service binary of this build tree. It is named relative to the test binary, so that the
// compiled tests are the same in every clone and the shared compiler cache serves them.
inline const std::string& tarnwick_bin() {
  static const std::string bin =
      (fs::canonical("/proc/self/exe").parent_path() / TARNWICK_BIN_FROM_TEST)
          .lexically_normal()
          .string();
  return bin;
}

// Starts the program args[0] in a session of its own (no controlling terminal; a signal to the
// session reaches every process it forks) with exactly the environment `env`, standard input from
// /dev/null and standard output and error into the two files, created or emptied. -1, and a test
// failure, when it cannot start.
inline pid_t spawn_in_session(std::vector<std::string> args, std::vector<std::string> env,
                              const fs::path& out, const fs::path& err) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
    return -1;
  }
  return pid;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class Operator : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(home_); }

  fs::path data_dir() const { return home_ / ".local/share/tarnwick"; }
  fs::path default_file() const { return data_dir() / "tarnwick-config.toml"; }

  // A port nobody listens on right now.
  static std::uint16_t free_port() { return testkit::free_port(); }

  // The socket API on a free port: tests run side by side, and beside the machine's own service.
  static std::string free_ports_config() {
    return "[apis.sdk]\nlistener.local-only = { port = " + std::to_string(free_port()) + " }\n";
  }

  // Unless the test asks for the built-in defaults, a run without a configuration of its own gets
  // one that moves the listeners to free ports.
  void give_free_ports(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
    if (default_ports_ || env.contains("XDG_DATA_HOME") || fs::exists(default_file())) return;
    for (const std::string& a : args) {
      if (a.starts_with("--config-path")) return;
    }
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    testkit::write_file(default_file(), free_ports_config());
  }

  // Starts the service, to run until it is stopped; its output goes to files that the test can
  // read while it runs.
  pid_t start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    give_free_ports(args, env);
    return spawn(args, std::move(env));
  }

  pid_t spawn(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    env.try_emplace("HOME", home_.string());
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(pass)) env.try_emplace(pass, value);
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<std::string> argv = wrapper_;
    if (descriptor_limit_) {
      // prlimit sets the limits, then runs the service in its place: the same process.
      const std::string n = std::to_string(*descriptor_limit_);
      argv.insert(argv.end(), {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"});
    }
    argv.push_back(tarnwick_bin());
    argv.insert(argv.end(), args.begin(), args.end());
    // A session of its own: the service has no controlling terminal unless a test gives it one,
    // so its terminal UI can never take over the terminal the tests run in.
    return spawn_in_session(std::move(argv), std::move(env_strings), out_file(), err_file());
  }

  // Runs the service to its own end, which must be an exit.
  Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    const pid_t pid = spawn(args, std::move(env));
    return pid < 0 ? Outcome{} : finish(pid, 0);
  }

  // A headless run stopped once start-up has written the CA file into `dir`, its last step before
  // the tasks start; for tests of what start-up does with the command line and the data directory.
  Outcome run_until_started(std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}, fs::path dir = {}) {
    if (dir.empty()) dir = data_dir();
    args.insert(args.begin(), "--headless");
    const pid_t pid = start(args, std::move(env));
    EXPECT_TRUE(wait_until(pid, [&] {
      std::error_code ec;
      return fs::file_size(dir / "ca-cert.pem", ec) > 0 && !ec;
    }));
    return stop(pid);
  }

  // Waits until `done()` holds while the service runs, polling; false when it has not within
  // `limit` or the service has ended.
  template <class Done>
  bool wait_until(pid_t pid, Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until the running service has written `text` to its standard output `times` times.
  bool wait_for_output(pid_t pid, std::string_view text, std::size_t times = 1) {
    return wait_until(pid, [&] { return count_of(testkit::read_all(out_file()), text) >= times; });
  }

  // Ends a running service with SIGTERM. The service leaves termination signals to their default
  // action, so a clean stop is an end by that signal (not a crash, not an exit of its own).
  Outcome stop(pid_t pid) {
    if (pid < 0) return {};
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    return finish(pid, SIGTERM);
  }

  static std::size_t count_of(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size()))
      ++n;
    return n;
  }

  fs::path out_file() const { return root_ / "stdout"; }
  fs::path err_file() const { return root_ / "stderr"; }

  // Reaps the service: it must have exited (signal 0) or ended by `signal`.
  Outcome finish(pid_t pid, int signal) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (signal == 0) {
      EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
          << "status " << status << " instead of an end by signal " << signal;
    }
    Outcome result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = testkit::read_all(out_file());
    result.err = testkit::read_all(err_file());
    fs::remove(out_file());
    fs::remove(err_file());
    return result;
  }

  // Set by tests of the built-in configuration, which listen on the default ports (their CTest
  // entries hold a lock on them, so that no two run at once).
  bool default_ports_ = false;
  // The service's soft and hard limit on open descriptors, when a test sets one.
  std::optional<unsigned> descriptor_limit_;
  // A command that runs the service in its place (the service's command line follows its own),
  // when a test sets one.
  std::vector<std::string> wrapper_;
  testkit::TempDir temp_{"tarnwick_e2e"};
  const fs::path root_ = temp_.path();
  const fs::path home_ = root_ / "home";
};

}  // namespace e2e
