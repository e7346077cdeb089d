#include "stream_fanout.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "icd/tarnsock.h"
#include "velloc/de.h"

namespace hostile {

namespace {

namespace tsi = tarnwick_api_icd::tarnsock;
using namespace std::chrono_literals;
using velloc_rpc::header::VarKey;

constexpr double MIB = 1024.0 * 1024.0;

// What the clients saw, over all their connections.
struct Seen {
  int started = 0;
  int refused = 0;  // start replies other than a stream id
  int closed_by_server = 0;
  std::uint64_t readings = 0;
  std::map<std::array<std::uint8_t, 16>, std::uint64_t> per_stream;  // readings by stream id
};

struct Client {
  std::unique_ptr<Conn> conn;
  std::string got;
  bool open = true;
};

void take_frames(Client& c, Seen& seen) {
  while (const auto frame = take_sdk_frame(c.got)) {
    if (frame->header.key == VarKey(tsi::STREAM_KEY)) {
      ++seen.readings;
      if (frame->body.size() >= 16) {
        std::array<std::uint8_t, 16> id;
        std::copy_n(frame->body.begin(), 16, id.begin());
        ++seen.per_stream[id];
      }
    } else if (frame->header.key == VarKey(tsi::StartStreamEndpoint::RESP_KEY)) {
      const auto r = velloc::de::from_bytes<tsi::StreamStartResponse>(frame->body);
      ++(r && r->index() == 0 ? seen.started : seen.refused);
    }
  }
}

// Reads every connection until `until`, or until none is left open.
void read_all(std::vector<Client>& clients, Seen& seen, const std::atomic<bool>& abort,
              Clock::time_point until) {
  std::vector<pollfd> polled;
  char chunk[65536];
  while (!abort && Clock::now() < until) {
    polled.clear();
    for (const Client& c : clients) {
      if (c.open) polled.push_back({c.conn->fd(), POLLIN, 0});
    }
    if (polled.empty()) return;
    ::poll(polled.data(), polled.size(), 50);
    std::size_t at = 0;
    for (Client& c : clients) {
      if (!c.open) continue;
      if (polled[at++].revents == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(c.conn->fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          c.got.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || errno != EAGAIN) {
          c.open = false;
          ++seen.closed_by_server;
        }
        break;
      }
      take_frames(c, seen);
    }
  }
}

}  // namespace

std::string sdk_stream_fanout(const Service& s, const Target& t, const Window& w, int connections,
                              int per_connection) {
  std::string starts;
  for (int i = 1; i <= per_connection; ++i) {
    starts += sdk_frame<tsi::StartStreamEndpoint>(
        static_cast<std::uint32_t>(i),
        tsi::StreamStartRequest{t.serial, t.temperature.path, t.temperature.key});
  }
  Seen seen;
  int unopened = 0;
  {
    std::vector<Client> clients;
    for (int i = 0; i < connections && !w.over(); ++i) {
      Client c{Conn::open(s.sdk_port(), nullptr, w.end + 10s), {}};
      if (!c.conn || !c.conn->write(starts)) {
        ++unopened;
        continue;
      }
      // Its first start answered before the next connection comes: a connection counts as idle,
      // and may make way for a newcomer, until its first request is read.
      const int answered = seen.started + seen.refused;
      while (seen.started + seen.refused == answered && c.conn->read_some(c.got)) {
        take_frames(c, seen);
      }
      clients.push_back(std::move(c));
    }
    read_all(clients, seen, w.abort, w.end);
  }  // every connection closed here, at once
  const auto closed = Clock::now();
  while (!w.abort && Clock::now() < closed + 15s) std::this_thread::sleep_for(100ms);
  const std::uint64_t after = s.rss();

  std::uint64_t fewest = 0, most = 0;
  if (!seen.per_stream.empty()) {
    const auto [lo, hi] =
        std::minmax_element(seen.per_stream.begin(), seen.per_stream.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; });
    fewest = lo->second;
    most = hi->second;
  }
  return fmt::format(
      "{} connections ({} not opened) x {} starts: {} streams, {} refused, {} connections closed "
      "by the server; {} readings, {} to {} a stream; RSS {:.1f} MiB 15 s after the close",
      connections, unopened, per_connection, seen.started, seen.refused, seen.closed_by_server,
      seen.readings, fewest, most, static_cast<double>(after) / MIB);
}

}  // namespace hostile
