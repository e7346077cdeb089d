#pragma once
// What an attack is measured by: a well-behaved client that keeps coming (the probe), and a
// watcher of the service's memory and descriptors (the sampler), both running beside the attack.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "live/service.h"

namespace hostile {

using namespace live;  // the service and its clients

// A failed or late request counts as this long in the percentiles.
inline constexpr std::chrono::milliseconds PROBE_LIMIT{5000};

struct Latencies {
  std::vector<double> ms;  // failures included, as PROBE_LIMIT
  int failures = 0;
  double percentile(double p) const;
};

// Every 50 ms a new client pings the socket API, and another one lists the devices over
// HTTP/1.1, each on a connection of its own with PROBE_LIMIT to finish. The starts keep their
// pace while earlier requests wait (up to a hundred of each are under way), so a stalled service
// is sampled as often as a quick one.
class Probe {
 public:
  explicit Probe(const Service& service);
  ~Probe() { stop(); }
  // Waits for the requests under way; the latencies are final after it.
  void stop();
  const Latencies& pings() const { return pings_; }
  const Latencies& lists() const { return lists_; }

 private:
  template <class Request>
  void start_workers(Latencies& into, Request request);

  std::atomic<bool> stopping_{false};
  std::mutex recording_;
  Latencies pings_, lists_;
  std::vector<std::thread> workers_;
};

// Reads the service's resident memory and descriptors every 100 ms, keeping the peaks, and raises
// `abort` when the memory passes `cap_bytes` or the service ends. A service whose memory goes on
// to half as much again (work it had queued goes on after the attack) is killed, so that it never
// takes the machine's memory.
class Sampler {
 public:
  Sampler(Service& service, std::uint64_t cap_bytes, std::atomic<bool>& abort);
  ~Sampler() { stop(); }
  void stop();

  std::uint64_t peak_rss() const { return peak_rss_; }
  int peak_descriptors() const { return peak_fds_; }
  // Seconds into the attack when the cap was reached; below 0 when it was not.
  double capped_at_s() const { return capped_at_s_; }
  bool died() const { return died_; }
  // The memory at which the service was killed; 0 when it was not.
  std::uint64_t killed_at() const { return killed_at_; }

 private:
  std::atomic<bool> stopping_{false};
  std::uint64_t peak_rss_ = 0;
  int peak_fds_ = 0;
  double capped_at_s_ = -1;
  bool died_ = false;
  std::uint64_t killed_at_ = 0;
  std::thread thread_;
};

}  // namespace hostile
