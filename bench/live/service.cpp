#include "live/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testkit/files.h"
#include "testkit/ports.h"

namespace live {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string api_section(const char* name, bool tls, std::uint16_t port) {
  return std::string("[apis.") + name + "]\nsecurity = \"" +
         (tls ? "tls-self-signed" : "insecure") +
         "\"\nlistener.local-only = { port = " + std::to_string(port) + " }\n";
}

}  // namespace

Service::Service(fs::path binary, fs::path home, ServiceSetup setup)
    : binary_(std::move(binary)), home_(std::move(home)), setup_(std::move(setup)) {}

bool Service::start(bool tls) {
  tls_ = tls;
  sdk_port_ = testkit::free_port();
  http_port_ = testkit::free_port();
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all);
  testkit::write_file(
      data_dir() / "tarnwick-config.toml",
      api_section("sdk", tls, sdk_port_) + api_section("http", tls, http_port_) + setup_.config);

  std::vector<std::string> args;
  if (!setup_.cpus.empty()) args = {"taskset", "-c", setup_.cpus};
  args.insert(args.end(), {binary_.string(), "--headless", "--simulator-devices",
                           std::to_string(setup_.simulators), "--interface-testers",
                           std::to_string(setup_.interface_testers)});
  std::vector<std::string> env{"HOME=" + home_.string(),
                               "XDG_DATA_HOME=" + (home_ / "data").string(), "NO_COLOR=1"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  const std::string out = (home_ / "service.out").string();
  const std::string err = (home_ / "service.err").string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A session of its own, so that it never reads this terminal; and it ends with the benchmark,
    // however that ends.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    // Nothing of the benchmark's own counts among the service's descriptors.
    ::close_range(3, ~0U, 0);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    std::_Exit(127);
  }

  const auto give_up = Clock::now() + 60s;
  client_tls_.reset();
  while (alive() && Clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    if (tls && !client_tls_) {
      std::error_code ec;
      if (fs::file_size(data_dir() / "ca-cert.pem", ec) == 0 || ec) continue;
      client_tls_ = tls_client_context(data_dir() / "ca-cert.pem");
    }
    const auto deadline = Clock::now() + 5s;
    if (!ping_once(sdk_port_, client_tls(), deadline)) continue;
    const HttpReply list =
        http_exchange(http_port_, client_tls(), http_get(http_port_, "/api/devices"), deadline);
    if (list.status == 200 &&
        count_of(list.body, "\"is_connected\":true") >=
            static_cast<std::size_t>(setup_.simulators + setup_.interface_testers)) {
      return true;
    }
  }
  std::fprintf(stderr, "the service did not come up; its output:\n%s%s\n",
               testkit::read_all(out).c_str(), testkit::read_all(err).c_str());
  stop();
  return false;
}

void Service::signal(int sig) {
  // Only while the process id is still ours (not yet reaped).
  std::lock_guard lock(reaping_);
  if (pid_ <= 0) return;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    ::kill(pid_, sig);
  } else {
    pid_ = -1;
  }
}

void Service::stop() {
  signal(SIGTERM);
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(100ms);
  kill();
}

void Service::kill() {
  signal(SIGKILL);
  while (alive()) std::this_thread::sleep_for(10ms);
}

bool Service::alive() {
  std::lock_guard lock(reaping_);
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

std::uint64_t Service::status_field(std::string_view name) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

double Service::cpu_seconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The fields after the command, which may hold blanks itself: state is the 3rd field, utime
  // and stime the 14th and 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Service::descriptors() const {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace live
