#pragma once
// The load client of the socket API benchmark, the same for every server it measures: N
// connections spread over K threads, each connection closed-loop (one request outstanding: send,
// read the whole reply, send the next). A reply is the bytes up to and including a given last byte
// (0x00 for a COBS frame, '\n' for a RESP line). Rate, p50 and p99 are computed the same way for
// every server, from the round trips that started inside the measured window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnsock_bench {

struct Load {
  std::uint16_t port = 0;
  const std::string* ca_pem = nullptr;  // TLS, trusting only this CA, when set
  int connections = 1;
  int threads = 1;  // at most one per connection
  std::chrono::milliseconds measure{3000};
  // The request connection `i` sends each time.
  std::function<std::string(int)> request_of;
  char reply_end = '\0';
  // Whether a whole reply is the one expected (a wrong server or a failed request ends the load).
  std::function<bool(std::string_view)> reply_ok;
};

struct Measured {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::string error;  // empty when every connection ran its whole window
};

// Connects every connection (within 10 s), then runs a quarter of `measure` of warm-up and the
// measured window. A connection that gets no reply within 5 s, is closed or gets a reply that is
// not ok fails the run, with the cause in `error`.
Measured run_load(const Load& load);

// The value below which a fraction `p` of `v` lies (v is reordered).
double percentile(std::vector<double>& v, double p);

}  // namespace tarnsock_bench
