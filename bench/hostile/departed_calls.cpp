#include "departed_calls.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "icd/rest.h"
#include "probe.h"

namespace hostile {

namespace {

using namespace std::chrono_literals;

// How long a client waits for its reply before it leaves.
constexpr auto PATIENCE = 50ms;
// Clients under way at once at most: enough for the pace while each waits its patience.
constexpr int CLIENTS = 32;
constexpr auto WATCH_PERIOD = 250ms;

// A map of numbers whose wire form passes the device's 1 KiB receive buffer while its JSON keeps
// the request within the REST API's 1 KiB body: each value, 0 in JSON, is 8 bytes on the wire.
std::string oversized_map() {
  std::vector<std::string> keys;
  for (char c = '!'; c <= '~'; ++c) {
    if (c != '"' && c != '\\') keys.emplace_back(1, c);
  }
  for (char c = 'a'; keys.size() < 120; ++c) keys.push_back(std::string("k") + c);
  std::string map = "{";
  for (const std::string& k : keys) map += (map.size() > 1 ? ",\"" : "\"") + k + "\":0";
  return map + "}";
}

std::string proxy_post(const Service& s, const Target& t, const std::string& map,
                       std::uint32_t seq_no) {
  namespace foreign = tarnwick_api_icd::rest::foreign;
  const std::string body =
      fmt::format(R"({{"path":"{}","req_key":"{}","resp_key":"{}","seq_no":{},"body":{}}})",
                  t.map_numbers.path, foreign::Key::from(t.map_numbers.req_key).text,
                  foreign::Key::from(t.map_numbers.resp_key).text, seq_no, map);
  return fmt::format(
      "POST /api/devices/{}/proxy HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n\r\n{}",
      t.tester_serial_text, s.http_port(), body.size(), body);
}

struct Departures {
  std::atomic<int> left{0};
  std::atomic<int> reset{0};
  std::atomic<int> refused{0};  // not connected, or closed by the server before the patience
  std::atomic<int> answered{0};
};

// The watcher's view: the lists that failed, and the descriptors every second.
struct Watch {
  int lists = 0;
  int failed = 0;
  double first_failed_at = -1;
  std::vector<int> descriptors;  // at 1 s, 2 s, ...
};

Watch watch(const Service& s, const Window& w, Clock::time_point began) {
  Watch seen;
  const std::string list = http_get(s.http_port(), "/api/devices");
  for (auto next = began; !w.over(); next += WATCH_PERIOD) {
    std::this_thread::sleep_until(next);
    const double at = std::chrono::duration<double>(Clock::now() - began).count();
    while (static_cast<double>(seen.descriptors.size()) + 1 <= at) {
      seen.descriptors.push_back(s.descriptors());
    }
    ++seen.lists;
    if (http_exchange(s.http_port(), nullptr, list, Clock::now() + PROBE_LIMIT).status != 200) {
      if (seen.failed++ == 0) seen.first_failed_at = at;
    }
  }
  return seen;
}

}  // namespace

std::string departed_calls(const Service& s, const Target& t, const Window& w, int per_second) {
  const std::string map = oversized_map();
  const auto began = Clock::now();
  const auto period = std::chrono::duration_cast<Clock::duration>(1s) / per_second;
  Departures d;
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&] {
      for (;;) {
        const int k = next++;
        std::this_thread::sleep_until(began + period * k);
        if (w.over()) return;
        auto c = Conn::open(s.http_port(), nullptr, Clock::now() + PATIENCE);
        std::string got;
        // Every call a sequence number of its own, so that none is refused as in use.
        if (!c || !c->write(proxy_post(s, t, map, 1'000'000 + static_cast<std::uint32_t>(k)))) {
          ++d.refused;
          continue;
        }
        if (c->read_some(got)) {
          ++d.answered;
        } else if (!c->drain()) {
          ++d.refused;  // the server has ended the connection
        }
        if (k % 2 == 0) {
          const linger at_once{1, 0};
          ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
          ++d.reset;
        }
        ++d.left;
      }
    });
  }
  const Watch seen = watch(s, w, began);
  for (std::thread& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::string fds;
  for (std::size_t at : {1, 5, 10, 20, 30}) {
    if (at > seen.descriptors.size()) break;
    fds += fmt::format("{}{} s: {}", fds.empty() ? "" : ", ", at, seen.descriptors[at - 1]);
  }
  std::string lists = fmt::format("watcher's lists: {} of {} failed", seen.failed, seen.lists);
  if (seen.failed > 0) lists += fmt::format(", the first at {:.1f} s", seen.first_failed_at);
  return fmt::format(
      "{} left ({:.0f}/s; {} with a reset), {} refused or cut by the server, {} answered; {}; "
      "descriptors at {}",
      d.left.load(), d.left / seconds, d.reset.load(), d.refused.load(), d.answered.load(), lists,
      fds);
}

}  // namespace hostile
