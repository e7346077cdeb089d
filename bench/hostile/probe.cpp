/*
 * Measures a service under load from two sides. Probe threads share a slot counter per request
 * kind and append timings under one mutex, while a sampler thread polls memory and descriptors and
 * raises the shared abort flag. Results are read without a lock, so stop() has to join the threads
 * first.
 */
#include "probe.h"

#include <algorithm>

namespace hostile {

using namespace std::chrono_literals;

namespace {
constexpr auto PACE = 50ms;
constexpr int WORKERS = 100;  // PROBE_LIMIT / PACE: enough that a stall never delays a start
}  // namespace

double Latencies::percentile(double p) const {
  if (ms.empty()) return 0;
  std::vector<double> v = ms;
  // The rank is truncated and clamped: with 160 samples, p = 0.99 gives 158.4, so index 158, and p
  // = 1 gives the last one.
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

Probe::Probe(const Service& service) {
  const std::uint16_t sdk = service.sdk_port();
  const std::uint16_t http = service.http_port();
  SSL_CTX* tls = service.client_tls();
  start_workers(pings_, [=](Clock::time_point deadline) { return ping_once(sdk, tls, deadline); });
  const std::string list = http_get(http, "/api/devices");
  start_workers(lists_, [=](Clock::time_point deadline) {
    return http_exchange(http, tls, list, deadline).status == 200;
  });
}

// The workers take the start times in turn: the k-th request of the kind starts at k * PACE.
template <class Request>
void Probe::start_workers(Latencies& into, Request request) {
  // Shared ownership keeps the counter alive for the workers after this function returns.
  auto next = std::make_shared<std::atomic<int>>(0);
  const auto first = Clock::now();
  for (int i = 0; i < WORKERS; ++i) {
    workers_.emplace_back([this, &into, request, next, first] {
      for (;;) {
        const auto at = first + PACE * next->fetch_add(1);
        std::this_thread::sleep_until(at);
        // Checked only after the sleep, so stop() also waits for idle workers, whose slots may lie
        // almost 5 s ahead.
        if (stopping_) return;
        const auto began = Clock::now();
        const bool ok = request(began + PROBE_LIMIT);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        std::lock_guard lock(recording_);
        into.ms.push_back(ok ? std::min(ms, double(PROBE_LIMIT.count())) : PROBE_LIMIT.count());
        if (!ok) ++into.failures;
      }
    });
  }
}

void Probe::stop() {
  stopping_ = true;
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

// The thread starts in the initialiser list, which is sound because thread_ is declared last,
// after every field it writes.
Sampler::Sampler(Service& service, std::uint64_t cap_bytes, std::atomic<bool>& abort)
    : thread_([this, &service, cap_bytes, &abort] {
        const auto started = Clock::now();
        while (!stopping_) {
          if (!service.alive()) {
            died_ = true;
            abort = true;
            return;
          }
          const std::uint64_t rss = service.rss();
          peak_rss_ = std::max(peak_rss_, rss);
          peak_fds_ = std::max(peak_fds_, service.descriptors());
          // Only the first crossing is timed; sampling goes on, since memory may still grow.
          if (rss > cap_bytes && capped_at_s_ < 0) {
            capped_at_s_ = std::chrono::duration<double>(Clock::now() - started).count();
            abort = true;
          }
          // With a cap of 8192 MiB this is passed above 12288 MiB.
          if (rss > cap_bytes + cap_bytes / 2) {
            killed_at_ = rss;
            service.kill();
          }
          std::this_thread::sleep_for(100ms);
        }
      }) {}

void Sampler::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace hostile
