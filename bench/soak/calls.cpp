#include <memory>
#include <string>

#include "crew.h"
#include "icd/tarnsock.h"
#include "velloc/de.h"

namespace soak {

namespace {

namespace tsi = tarnwick_api_icd::tarnsock;
using namespace std::chrono_literals;
using velloc_rpc::header::VarKey;

constexpr auto CALL_LIMIT = 5s;

// Whether one call through the socket API came back with the device's answer.
bool sdk_call(Conn& c, std::string& got, const Call& call) {
  if (!c.write(sdk_proxy(call, next_seq()))) return false;
  for (;;) {
    while (const auto reply = live::take_sdk_frame(got)) {
      if (reply->header.key != VarKey(tsi::ProxyEndpoint::RESP_KEY)) continue;
      const auto r = velloc::de::from_bytes<tsi::ProxyResponse>(reply->body);
      return r && r->index() == 0;
    }
    if (!c.read_some(got)) return false;
  }
}

// Whether one call through the REST API was answered 200.
bool rest_call(Conn& c, std::string& got, const Call& call, std::uint16_t port) {
  if (!c.write(rest_proxy(call, port, next_seq()))) return false;
  for (;;) {
    if (const auto head = live::parse_head(got)) {
      if (got.size() >= head->body_at + head->content_length) {
        got.erase(0, head->body_at + head->content_length);
        return head->status == 200;
      }
    }
    if (!c.read_some(got)) return false;
  }
}

// Calls at `per_second` on one kept connection (opened again after a failure), starting at
// `first` in the fleet's list. Late calls go at once, but a stall is made up for by a second's
// calls at most.
template <class Make>
void caller(const std::atomic<bool>& stopping, std::uint16_t port, const Fleet& fleet,
            double per_second, std::size_t first, Tally& tally, Make make) {
  const auto gap = std::chrono::duration_cast<Clock::duration>(1s / per_second);
  auto next = Clock::now();
  std::unique_ptr<Conn> c;
  std::string got;
  for (std::size_t i = first; sleep_until(next, stopping); ++i) {
    next = std::max(next + gap, Clock::now() - 1s);
    if (!c) {
      c = Conn::open(port, nullptr, Clock::now() + CALL_LIMIT);
      got.clear();
    }
    if (c) c->set_deadline(Clock::now() + CALL_LIMIT);
    if (c && make(*c, got, fleet.calls[i % fleet.calls.size()])) {
      ++tally.calls_ok;
    } else {
      ++tally.calls_failed;
      c.reset();
    }
  }
}

}  // namespace

bool sleep_until(Clock::time_point until, const std::atomic<bool>& stopping) {
  while (!stopping && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 100ms));
  }
  return !stopping;
}

void start_callers(Crew& crew, const live::Service& s, const Fleet& fleet, int per_second,
                   Tally& tally) {
  constexpr int EACH = 3;  // connections of each API
  const double rate = per_second / 2.0 / EACH;
  for (int i = 0; i < EACH; ++i) {
    const std::size_t first = fleet.calls.size() * static_cast<std::size_t>(i) / EACH;
    crew.start([&, first, rate](const std::atomic<bool>& stopping) {
      caller(stopping, s.sdk_port(), fleet, rate, first, tally, sdk_call);
    });
    crew.start([&, first, rate](const std::atomic<bool>& stopping) {
      caller(stopping, s.http_port(), fleet, rate, first, tally,
             [port = s.http_port()](Conn& c, std::string& got, const Call& call) {
               return rest_call(c, got, call, port);
             });
    });
  }
}

}  // namespace soak
