#pragma once
// The service binary as the benchmarks that drive it from outside start it: headless, with
// simulated devices, in a data directory of the benchmark's own, ended with SIGTERM, and read
// through /proc as an operator would watch it (resident memory, CPU time, open descriptors).
//
//   Service s(binary, home, {.simulators = 9});
//   s.start(false);                  // plain listeners on free ports; waits until it serves
//   std::uint64_t rss = s.rss();
//   s.stop();

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "live/client.h"

namespace live {

struct ServiceSetup {
  int simulators = 9;
  std::string cpus;  // for taskset -c, when not empty
  int interface_testers = 0;
  std::string config{};  // TOML appended to the APIs' tables (a [storage] table, say)
};

class Service {
 public:
  Service(std::filesystem::path binary, std::filesystem::path home, ServiceSetup setup);
  ~Service() { stop(); }

  // Writes the configuration (both APIs plain, or both tls-self-signed, on free ports), starts
  // the binary and waits until both APIs answer and every simulated device is connected. False,
  // with the service's output on standard error, when it did not come up within a minute.
  bool start(bool tls);
  // SIGTERM, and SIGKILL when it has not ended after ten seconds.
  void stop();
  // SIGKILL at once, for a service about to take the machine's memory. Callable from any thread.
  void kill();
  // False once the process has ended (it is then reaped). Callable from any thread.
  bool alive();

  pid_t pid() const { return pid_; }
  bool tls() const { return tls_; }
  std::uint16_t sdk_port() const { return sdk_port_; }
  std::uint16_t http_port() const { return http_port_; }
  // The client context of this run's listeners: nullptr when they are plain.
  SSL_CTX* client_tls() const { return client_tls_.get(); }
  std::filesystem::path data_dir() const { return home_ / "data" / "tarnwick"; }

  // Resident memory in bytes; 0 once the process has ended.
  std::uint64_t rss() const { return status_field("VmRSS") * 1024; }
  // The number of a line of /proc/<pid>/status (kB for the memory lines); 0 when there is none.
  std::uint64_t status_field(std::string_view name) const;
  // CPU time (user and system) in seconds.
  double cpu_seconds() const;
  // Open file descriptors.
  int descriptors() const;

 private:
  void signal(int sig);

  std::filesystem::path binary_;
  std::filesystem::path home_;
  ServiceSetup setup_;
  std::atomic<pid_t> pid_ = -1;
  std::mutex reaping_;
  bool tls_ = false;
  std::uint16_t sdk_port_ = 0;
  std::uint16_t http_port_ = 0;
  std::shared_ptr<SSL_CTX> client_tls_;
};

}  // namespace live
