#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "icd/sim.h"
#include "operator.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/uuid7.h"
#include "tarnwick/tracing/record.h"
#include "tundle/tundle.h"

namespace startup_test {
namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using testkit::read_all;

// The DER of the certificate's public key; empty when the text is no PEM certificate.
std::string public_key_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The stored history of the service's own tracing, one word per record: "start" for a start of
// run, the message for an event, the kind for anything else.
std::vector<std::string> history(const fs::path& db) {
  auto devices = tarnwick::state::Devices::open(db, tarnwick::config::StorageLimits{},
                                                tarnwick::config::BridgePolicy{});
  std::vector<std::string> out;
  for (const auto& [id, record] : devices->tables().tracing.all()) {
    if (std::holds_alternative<tarnwick::tracing::StartOfRun>(record)) {
      out.push_back("start");
    } else if (const auto* e = std::get_if<tarnwick::tracing::Event>(&record)) {
      const auto& message = e->event.fields.at("message");
      out.push_back(std::get<tarnwick::tracing::TraceValue::Debug>(message));
    } else {
      out.push_back("span record");
    }
  }
  return out;
}

// Lets the USB watcher's scans through to the console, and nothing else but errors.
const std::map<std::string, std::string> WATCHER_ON_CONSOLE{
    {"TARNWICK_LOG", "tarnwick::connections::usb=trace"}, {"NO_COLOR", "1"}};
constexpr std::string_view SCAN_LINE =
    " TRACE tarnwick::connections::usb: Searching for new devices...\n";

class Startup : public e2e::Operator {
 protected:
  fs::path ca_file() const { return data_dir() / "ca-cert.pem"; }

  // A headless run up to the USB watcher's first scan, the last task start-up starts, then
  // stopped; what it wrote to its console.
  std::string headless_run_until_watching() {
    const pid_t pid = start({"--headless"}, WATCHER_ON_CONSOLE);
    EXPECT_TRUE(wait_for_output(pid, SCAN_LINE));
    return stop(pid).out;
  }
};

TEST_F(Startup, HeadlessRunsKeepTheirCaAndRecordTheirStart) {
  const std::string first = headless_run_until_watching();
  // The console shows only errors and what its filter lets through.
  EXPECT_GE(count_of(first, SCAN_LINE), 1u);
  EXPECT_EQ(count_of(first, "\n"), count_of(first, " tarnwick::connections::usb: ")) << first;
  EXPECT_TRUE(fs::is_directory(data_dir() / "db"));
  const std::string key = public_key_of(read_all(ca_file()));
  EXPECT_FALSE(key.empty());

  fs::remove(ca_file());
  headless_run_until_watching();
  EXPECT_EQ(public_key_of(read_all(ca_file())), key);

  // Each run's history starts with its start record and the headless notice, and holds the
  // watcher's scans; what start-up did before tracing was set up, such as making or loading the
  // CA, is not in it.
  std::vector<std::string> records = history(data_dir() / "db");
  EXPECT_NE(std::find(records.begin(), records.end(), "Searching for new devices..."),
            records.end());
  std::erase_if(records,
                [](const std::string& r) { return r != "start" && r != "Starting headless mode"; });
  const std::vector<std::string> expected{"start", "Starting headless mode", "start",
                                          "Starting headless mode"};
  EXPECT_EQ(records, expected);
}

TEST_F(Startup, ConsoleFilterLetsInfoThrough) {
  const pid_t pid = start({"--headless"}, {{"TARNWICK_LOG", "info"}, {"NO_COLOR", "1"}});
  EXPECT_TRUE(wait_for_output(pid, " INFO tarnwick: Starting headless mode\n"));
  stop(pid);
}

TEST_F(Startup, UnwritableCaFileStopsAfterTheRegistryOpened) {
  fs::create_directories(ca_file());
  const Outcome r = run({"--headless"});
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("CA certificate file"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_directory(data_dir() / "db"));
  EXPECT_EQ(history(data_dir() / "db"), std::vector<std::string>{"start"});
}

// Whether the wrapper can run a command here: the machine may not allow the namespaces it makes.
bool wrapper_works(std::vector<std::string> wrapper, const fs::path& scratch) {
  wrapper.push_back("/bin/true");
  const pid_t pid =
      e2e::spawn_in_session(wrapper, {}, scratch / "probe.out", scratch / "probe.err");
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The port below the system's unprivileged bound (1024 by default) that only a privileged process
// may bind; none when the machine lets every process bind every port.
std::optional<std::uint16_t> privileged_port() {
  std::ifstream bound_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int bound = 1024;
  bound_file >> bound;
  if (bound <= 1) return std::nullopt;
  return static_cast<std::uint16_t>(std::min(bound, 1024) - 1);
}

// Either API's port cannot be had: the run halts with a non-zero status (headless too), after
// lines that name the address and the cause, the setting to change (and for a port in use, the
// process that holds it; for a port below 1024, the privilege), and the file that holds it. The
// service lacks the privilege when run in a user namespace of its own, whose user has none over the
// machine's network, whoever runs the tests.
TEST_F(Startup, APortThatCannotBeHadHaltsNamingTheAddressAndWhatToChange) {
  const testkit::TakenPort taken;
  const std::vector<std::string> unprivileged = {"/usr/bin/unshare", "--user", "--"};
  const std::optional<std::uint16_t> privileged = privileged_port();
  const bool can_drop_privilege = privileged && wrapper_works(unprivileged, root_);
  const std::string in_use = "Address already in use";
  const std::string not_permitted = "Permission denied";
  const struct {
    std::string error;
    std::string api;
    std::string target;
    std::string table;
  } cases[] = {
      {in_use, "sdk", "tarnsock", "[apis.sdk]"},
      {in_use, "http", "rest", "[apis.http]"},
      {not_permitted, "sdk", "tarnsock", "[apis.sdk]"},
      {not_permitted, "http", "rest", "[apis.http]"},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + c.error);
    const bool denied = c.error == not_permitted;
    if (denied && !can_drop_privilege) {
      skipped = true;
      continue;
    }
    const std::string port = std::to_string(denied ? *privileged : taken.port());
    const std::string listener =
        "[apis." + c.api + "]\nlistener.local-only = { port = " + port + " }\n";
    const fs::path config = root_ / "config.toml";
    testkit::write_file(config, c.api == "sdk" ? listener : free_ports_config() + listener);
    wrapper_ = denied ? unprivileged : std::vector<std::string>{};
    const Outcome r = run({"--headless", "--config-path", config.string()}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.out.find(" ERROR tarnwick::api::" + c.target + ": Cannot listen e=\"" + c.error +
                         "\" addr=\"127.0.0.1:" + port + "\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("set `listener` under " + c.table + " in the configuration file"),
              std::string::npos)
        << r.out;
    const std::string holder = "or stop the process that holds this one";
    const std::string privilege =
        "a port below 1024 needs a privilege the service lacks (root, or CAP_NET_BIND_SERVICE)";
    const std::string privilege_change = "to a port from 1024, or give the service that privilege";
    EXPECT_EQ(r.out.find(holder) != std::string::npos, !denied) << r.out;
    EXPECT_EQ(r.out.find(privilege) != std::string::npos, denied) << r.out;
    EXPECT_EQ(r.out.find(privilege_change) != std::string::npos, denied) << r.out;
    EXPECT_NE(r.out.find("file=\"" + config.string() + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" ERROR tarnwick::stopper: Panic detected, halting system\n"),
              std::string::npos)
        << r.out;
  }
  wrapper_.clear();
  if (skipped) GTEST_SKIP() << "this machine cannot run the service without the privilege";
}

// A second service on the same data directory stops at once and says why.
TEST_F(Startup, ASecondInstanceOnTheSameDataDirectoryNamesIt) {
  const pid_t first = start({"--headless"});
  // Its registry is open once it has written the CA file.
  ASSERT_TRUE(wait_until(first, [&] {
    std::error_code ec;
    return fs::file_size(ca_file(), ec) > 0 && !ec;
  }));
  const pid_t second =
      e2e::spawn_in_session({e2e::tarnwick_bin(), "--headless"}, {"HOME=" + home_.string()},
                            root_ / "second.out", root_ / "second.err");
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
  const std::string err = read_all(root_ / "second.err");
  EXPECT_NE(
      err.find("another running instance holds the data directory " + data_dir().string() + " "),
      std::string::npos)
      << err;
  stop(first);
}

// Runs the service with `dir` mounted read-only, in a mount namespace of its own (the user mapped
// to root there when the tests do not run as root, whom permission bits would not stop).
std::vector<std::string> read_only_wrapper(const fs::path& dir) {
  std::vector<std::string> wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  if (::geteuid() != 0) wrapper.push_back("--map-root-user");
  wrapper.insert(wrapper.end(), {"--", "/bin/sh", "-c",
                                 "/bin/mount --bind \"$0\" \"$0\" && "
                                 "/bin/mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                                 dir.string()});
  return wrapper;
}

// Runs the service with a file system of `size` bytes in memory mounted on `dir`, in a mount
// namespace of its own, as read_only_wrapper does.
std::vector<std::string> small_disk_wrapper(const fs::path& dir, std::uint64_t size) {
  std::vector<std::string> wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  if (::geteuid() != 0) wrapper.push_back("--map-root-user");
  wrapper.insert(wrapper.end(), {"--", "/bin/sh", "-c",
                                 "/bin/mount -t tmpfs -o size=" + std::to_string(size) +
                                     " tmpfs \"$0\" && exec \"$@\"",
                                 dir.string()});
  return wrapper;
}

// A data directory the service cannot write in: it says so, where, and what to change, and ends
// with the status of the step that met it: the configuration step's 255 when the default file
// could not be written, a fatal stop's 101 after that, also when --config-path named a file
// elsewhere, since the database is kept in the data directory all the same.
TEST_F(Startup, AnUnwritableDataDirectorySaysSoAndWhatToChange) {
  const fs::path base = root_ / "data";  // XDG_DATA_HOME
  const fs::path dir = base / "tarnwick";
  const fs::path given = root_ / "given.toml";
  testkit::write_file(given, free_ports_config());
  const std::string advice = "make it writable, or set XDG_DATA_HOME to a writable directory";
  const std::string fatal_end =
      "): " + advice + " (with --config-path naming the configuration file in use, to keep it)\n";
  auto cannot_write = [&](const std::string& step) {
    return "Fatal error: " + step + ": cannot write in the data directory " + dir.string() + " (";
  };
  const std::string db_step = "registry: opening the database in " + (dir / "db").string();
  // `unwritable`: the folder made unwritable for all, mounted read-only or immutable; when it is
  // the data directory, that is made first, with its configuration file and database folder.
  const struct {
    const char* what;
    fs::path unwritable;
    bool immutable;
    std::vector<std::string> args;
    int status;
    std::string starts, holds, ends;
  } cases[] = {
      {"read-only data directory holding its database",
       dir,
       false,
       {},
       101,
       cannot_write(db_step),
       "Io(open " + (dir / "db/lock").string() + ": Read-only file system)",
       fatal_end},
      {"read-only folder for it, configuration given elsewhere",
       base,
       false,
       {"--config-path", given.string()},
       101,
       cannot_write(db_step),
       ": Read-only file system)",
       fatal_end},
      {"read-only folder for it, default configuration",
       base,
       false,
       {},
       255,
       "===========================================\nConfiguration file does not exist.\n",
       "Error creating default config file path:\n  \"" + dir.string() +
           "\"\nError:\n  'Read-only file system (os error 30)'\n",
       "Please check permissions, or provide '--config-path' to override the default\n"
       "The data directory cannot be written, and holds the database also with '--config-path': " +
           advice + "\n===========================================\n"},
      // The database's own folder stays writable: the CA file is the first thing written there.
      {"immutable data directory",
       dir,
       true,
       {},
       101,
       cannot_write("writing the CA certificate file"),
       ": Operation not permitted)",
       fatal_end},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    fs::create_directories(base);
    if (c.unwritable == dir) {
      fs::create_directories(dir / "db");
      testkit::write_file(dir / "tarnwick-config.toml", free_ports_config());
    }
    wrapper_.clear();
    const std::string immutable = "/usr/bin/chattr +i " + c.unwritable.string() + " 2>/dev/null";
    if (!c.immutable) {
      wrapper_ = read_only_wrapper(c.unwritable);
      if (!wrapper_works(wrapper_, root_)) {
        skipped.push_back(c.what);
        continue;
      }
    } else if (::geteuid() != 0 || std::system(immutable.c_str()) != 0) {
      skipped.push_back(c.what);
      continue;
    }
    const Outcome r = run(c.args, {{"XDG_DATA_HOME", base.string()}});
    if (c.immutable) {
      EXPECT_EQ(std::system(("/usr/bin/chattr -i " + c.unwritable.string()).c_str()), 0);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.starts)) << r.err;
    EXPECT_NE(r.err.find(c.holds), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.ends)) << r.err;
  }
  wrapper_.clear();
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& s : skipped) names += "; " + s;
    GTEST_SKIP() << "this machine cannot make the folder unwritable for" << names.substr(1);
  }
}

// A folder of the database that a restart cannot write in (its journals', made read-only): the
// stop names that folder, in a data directory that itself can be written.
TEST_F(Startup, AnUnwritableFolderOfTheDatabaseIsNamed) {
  run_until_started({});
  const fs::path journals = data_dir() / "db" / "journals";
  wrapper_ = read_only_wrapper(journals);
  if (!wrapper_works(wrapper_, root_)) {
    wrapper_.clear();
    GTEST_SKIP() << "this machine cannot make the folder unwritable";
  }
  const Outcome r = run({"--headless"});
  wrapper_.clear();
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(r.err.starts_with("Fatal error: registry: opening the database in " +
                                (data_dir() / "db").string() + ": cannot write in " +
                                journals.string() + ", a folder of the data directory " +
                                data_dir().string() + " ("))
      << r.err;
  EXPECT_NE(r.err.find(": Read-only file system)"), std::string::npos) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("): make it and everything in it writable for the user the service "
                      "runs as (" +
                      std::string(::getpwuid(::geteuid())->pw_name) + ", uid " +
                      std::to_string(::geteuid()) + ")\n"))
      << r.err;
}

// A data directory on a file system too small for the database: the stop says so, where, and
// what to change.
TEST_F(Startup, AFullDiskAtStartSaysWhatToChange) {
  const fs::path base = root_ / "data";  // XDG_DATA_HOME
  const fs::path dir = base / "tarnwick";
  fs::create_directories(base);
  const fs::path given = root_ / "given.toml";
  testkit::write_file(given, free_ports_config());
  wrapper_ = small_disk_wrapper(base, 1024 * 1024);
  if (!wrapper_works(wrapper_, root_)) {
    wrapper_.clear();
    GTEST_SKIP() << "this machine cannot mount a small file system for the service";
  }
  const Outcome r =
      run({"--headless", "--config-path", given.string()}, {{"XDG_DATA_HOME", base.string()}});
  wrapper_.clear();
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(r.err.starts_with("Fatal error: registry: opening the database in " +
                                (dir / "db").string() + ": no space left for the data directory " +
                                dir.string() + " ("))
      << r.err;
  EXPECT_NE(r.err.find(": No space left on device)"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "): free space on the file system that holds it, or set XDG_DATA_HOME to a directory on a "
      "file system with space (with --config-path naming the configuration file in use, to keep "
      "it)\n"))
      << r.err;
}

// ---- Ends from outside ----

using tarnwick::api::tarnsock::testing::TestClient;
namespace tarnsock = tarnwick_api_icd::tarnsock;

// A connection over loopback that has sent `bytes`; its reads time out after 20 s.
int connection_sending(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = testkit::loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  return fd;
}

// A plain HTTP/2 connection with prior knowledge, its preface and SETTINGS sent.
int h2_connection(std::uint16_t port) {
  return connection_sending(port, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                      std::string("\0\0\0\x04\0\0\0\0\0", 9));  // SETTINGS, empty
}

// The frames the server sends, each as its type's number ("goaway <code>" for a GOAWAY), read
// until it closes the connection (or goes quiet for 20 s), or until a frame `until` has come.
std::vector<std::string> h2_frames(int fd, std::string_view until = {}) {
  std::string bytes;
  std::vector<std::string> frames;
  char chunk[4096];
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(std::uint8_t(bytes[i]));
  };
  for (;;) {
    while (bytes.size() >= 9) {
      const std::size_t len = byte(0) << 16 | byte(1) << 8 | byte(2);
      if (bytes.size() < 9 + len) break;
      frames.push_back(std::to_string(byte(3)));
      if (byte(3) == 7 && len >= 8) {
        frames.back() =
            "goaway " + std::to_string(byte(13) << 24 | byte(14) << 16 | byte(15) << 8 | byte(16));
      }
      bytes.erase(0, 9 + len);
      if (frames.back() == until) return frames;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return frames;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

class EndFromOutside : public e2e::Operator {
 protected:
  // A headless service with the socket API (`sdk_security`) and the REST API (plain) on free
  // ports; started once the socket API takes a client.
  pid_t start_service(const std::string& sdk_security, std::map<std::string, std::string> env,
                      std::vector<std::string> args = {"--headless"}) {
    sdk_port_ = free_port();
    http_port_ = free_port();
    testkit::write_file(default_file(),
                        "[apis.sdk]\nsecurity = \"" + sdk_security +
                            "\"\nlistener.local-only = { port = " + std::to_string(sdk_port_) +
                            " }\n[apis.http]\nsecurity = \"insecure\"\nlistener.local-only = "
                            "{ port = " +
                            std::to_string(http_port_) + " }\n");
    const pid_t pid = start(args, std::move(env));
    EXPECT_TRUE(wait_until(pid, [&] {
      return testkit::accepts(sdk_port_) && testkit::accepts(http_port_) &&
             fs::exists(data_dir() / "ca-cert.pem");
    })) << read_all(err_file());
    return pid;
  }

  // Ends the service with `signal`: it must end by that signal within a bound that only a hang
  // passes (a stop blocked on its standard output, say); it is killed then.
  Outcome end_with(pid_t pid, int signal) {
    EXPECT_EQ(::kill(pid, signal), 0);
    // Whether it has ended, leaving it to be reaped by finish.
    const auto ended = [pid] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
             info.si_pid == pid;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended()) {
      ADD_FAILURE() << "still running 30 s after the signal";
      ::kill(pid, SIGKILL);
    }
    return finish(pid, signal);
  }

  std::uint16_t sdk_port_ = 0;
  std::uint16_t http_port_ = 0;
};

// A service manager's stop (SIGTERM) or Ctrl-C (SIGINT) headless: every client is told before the
// end (a GOAWAY over HTTP/2, a close_notify over TLS), and the process still ends by the signal.
// The stop's own cancellations (the listeners', a TLS handshake under way) are no failures to
// warn of.
TEST_F(EndFromOutside, ATerminationSignalTellsEveryClientBeforeTheEnd) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const pid_t pid =
        start_service("tls-self-signed", {{"TARNWICK_LOG", "warn"}, {"NO_COLOR", "1"}});
    TestClient tls = TestClient::tls(sdk_port_, read_all(data_dir() / "ca-cert.pem"));
    EXPECT_EQ(tls.call<tarnsock::PingEndpoint>(7), 7u);
    const int h2 = h2_connection(http_port_);
    // The server's SETTINGS: the session is up.
    EXPECT_EQ(h2_frames(h2, "4"), (std::vector<std::string>{"4"}));
    // A TLS client that has begun its handshake (a byte of it) and goes no further.
    const int handshaking = connection_sending(sdk_port_, "\x16");
    const Outcome end = end_with(pid, signal);
    EXPECT_TRUE(tls.closed_by_server());
    EXPECT_TRUE(tls.told_of_close());
    // Last, a GOAWAY with NO_ERROR.
    const std::vector<std::string> rest = h2_frames(h2);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "goaway 0");
    ::close(h2);
    ::close(handshaking);
    EXPECT_EQ(end.out.find("Listener accept error"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("Operation canceled"), std::string::npos) << end.out;
  }
}

// Started by a shell that leaves SIGINT and SIGTERM ignored (as a non-interactive shell does for a
// background job), and sent one as soon as the service has begun, long before it has started:
// the signal is kept, not lost, and the service ends by it.
TEST_F(EndFromOutside, ASignalDuringStartUpEndsTheServiceWhateverItsParentLeftTheSignalAs) {
  wrapper_ = {"/bin/sh", "-c", "trap '' INT TERM; exec \"$@\"", "sh"};
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const pid_t pid = start({"--headless"});
    // The service's main has begun: the signal is blocked (the shell blocks neither).
    const auto blocked = [&] {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != e2e::tarnwick_bin()) {
        return false;
      }
      const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
      const std::size_t at = status.find("SigBlk:\t");
      return at != std::string::npos &&
             (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (signal - 1) & 1) != 0;
    };
    if (!wait_until(pid, blocked, std::chrono::seconds(10))) {
      ADD_FAILURE() << "the signal is never blocked";
      ::kill(pid, SIGKILL);
      finish(pid, SIGKILL);
      continue;
    }
    end_with(pid, signal);
  }
}

// Standard output into a pipe that nobody reads (a stalled log collector), with a verbose console
// whose first lines alone overflow the pipe: devices are still recorded, and SIGTERM still ends
// the process.
TEST_F(EndFromOutside, AStandardOutputNobodyReadsHoldsUpNeitherRecordingNorTheStop) {
  ASSERT_EQ(::mkfifo(out_file().c_str(), 0600), 0);
  // Held open and never read; as small as the kernel makes a pipe, so that the start-up's lines
  // alone overflow it.
  const int unread = ::open(out_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(unread, 0);
  ::fcntl(unread, F_SETPIPE_SZ, 4096);
  const pid_t pid = start_service("insecure", {{"TARNWICK_LOG", "info"}, {"NO_COLOR", "1"}},
                                  {"--headless", "--simulator-devices", "1"});
  EXPECT_TRUE(wait_until(pid, [&] {
    int held = 0;
    return ::ioctl(unread, FIONREAD, &held) == 0 && held > 0;
  }));
  // The newest temperature reading recorded, if any.
  const auto newest = [&]() -> std::optional<tarnsock::Uuidv7> {
    try {
      TestClient c = TestClient::plain(sdk_port_);
      std::uint64_t simulator = 0;
      for (const auto& d : c.call<tarnsock::GetDevicesEndpoint>({})) {
        if (d.manufacturer == "Simulator") simulator = d.serial;
      }
      const auto stored = c.call<tarnsock::GetTopicsEndpoint>(
          {simulator, "simulator/temperature", tarnwick_sim_icd::TemperatureTopic::TOPIC_KEY, 1});
      if (!stored || stored->empty()) return std::nullopt;
      return stored->back().uuidv7;
    } catch (const std::exception&) {
      return std::nullopt;  // no reply
    }
  };
  // Readings go on being recorded (twice a second): the newest keeps changing.
  std::optional<tarnsock::Uuidv7> seen;
  int changes = 0;
  EXPECT_TRUE(wait_until(
      pid,
      [&] {
        const std::optional<tarnsock::Uuidv7> now = newest();
        if (now && now != seen) changes += std::exchange(seen, now).has_value() ? 1 : 0;
        return changes >= 3;
      },
      std::chrono::seconds(30)));
  // The service never reads the pipe's contents back: take the path away from the end's reading
  // of the output.
  fs::remove(out_file());
  end_with(pid, SIGTERM);
  ::close(unread);
}

// Started with standard output and error closed (`>&-`, as some supervisors leave them): the
// service's files never take their place, so no console line reaches the database.
TEST_F(EndFromOutside, ClosedStandardStreamsLeaveTheDatabaseFilesAlone) {
  wrapper_ = {"/bin/sh", "-c", "exec \"$@\" >&- 2>&-", "sh"};
  const pid_t pid = start_service("insecure", {{"TARNWICK_LOG", "info"}, {"NO_COLOR", "1"}});
  // Requests, which the console logs (INFO) wherever standard output goes.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TestClient::plain(sdk_port_).call<tarnsock::PingEndpoint>(7), 7u);
  }
  end_with(pid, SIGTERM);
  // The database's lock file stays empty, and no file holds a console line.
  EXPECT_EQ(fs::file_size(data_dir() / "db/lock"), 0u);
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_all(entry.path()).find("  INFO tarnwick"), std::string::npos) << entry.path();
  }
}

// ---- A start that waits on its database ----

constexpr int UNFLUSHED_LINES = 72;

// More unflushed writes in the journals of the database at `db` than the service's write buffer
// takes (64 MiB), as a run whose flushes could not keep up leaves them: log lines of 1 MiB written
// with the database directly, no flush worker running, so that they stay in the journals.
void leave_unflushed_writes(const fs::path& db) {
  tundle::config::Config config(db);
  config.flush_workers(0).compaction_workers(0).max_write_buffer_size(std::uint64_t{1} << 30);
  auto keyspace = tundle::tx::keyspace::TransactionalKeyspace::open(config);
  ASSERT_TRUE(keyspace);
  const auto tables =
      tarnwick::state::AccessTable::open(*keyspace, tarnwick::config::StorageLimits{});
  // Letters at random: the tables' compression leaves them their size on disk.
  std::mt19937 random(1);
  std::string line(1 << 20, ' ');
  for (int i = 0; i < UNFLUSHED_LINES; ++i) {
    for (char& c : line) c = static_cast<char>('a' + random() % 26);
    auto tx = keyspace->write_tx();
    tables.logs.insert(tx, {tarnwick::state::Serial64::from_u64(1), tarnwick::state::new_uuid_v7()},
                       line);
    ASSERT_TRUE(std::move(tx).commit());
  }
}

// A disk whose writes crawl, for the service's table files (tests/e2e/slow_writes.cpp, built next
// to this binary).
std::map<std::string, std::string> slow_table_files(const fs::path& db) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {
      {"LD_PRELOAD", (fs::canonical("/proc/self/exe").parent_path() / "slow_writes.so").string()},
      {"SLOW_WRITES_MATCH", (db / "partitions/").string()},
      {"SLOW_WRITES_BPS", "16384"},
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
  };
}

// A start over journals past the write buffer's budget, on a disk whose table files are written
// at 16 KiB/s (the flushes that would make room take minutes): its first write waits, before the
// CA file is written, and SIGTERM still ends it by that signal within the stop's two seconds,
// headless and before the terminal UI has started alike. It used to wait for the flushes (up to
// the database's two minutes, and then end with 101). Ended there, the database holds every line
// at the next start.
TEST_F(EndFromOutside, ASignalEndsAStartThatWaitsOnTheDatabase) {
  run_until_started({});
  const fs::path db = data_dir() / "db";
  leave_unflushed_writes(db);
  const fs::path ca = data_dir() / "ca-cert.pem";
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "terminal UI");
    fs::remove(ca);
    const pid_t pid =
        start(headless ? std::vector<std::string>{"--headless"} : std::vector<std::string>{},
              slow_table_files(db));
    // Some seconds into the start, which still waits.
    EXPECT_FALSE(wait_until(
        pid, [&] { return fs::exists(ca); }, std::chrono::seconds(3)));
    const auto signalled = std::chrono::steady_clock::now();
    end_with(pid, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  }
  run_until_started({});
  const auto devices = tarnwick::state::Devices::open(db, tarnwick::config::StorageLimits{},
                                                      tarnwick::config::BridgePolicy{});
  EXPECT_EQ(devices->most_recent_logs(tarnwick::state::Serial64::from_u64(1), 1000).size(),
            std::size_t{UNFLUSHED_LINES});
}

}  // namespace
}  // namespace startup_test
