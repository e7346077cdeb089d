#include <sys/socket.h>

#include <memory>
#include <string>

#include "crew.h"
#include "icd/tarnsock.h"

namespace soak {

namespace {

namespace tsi = tarnwick_api_icd::tarnsock;
using namespace std::chrono_literals;
using velloc_rpc::header::VarKey;

// How a follower reads: everything at once, or a little at a time, falling behind the devices.
struct Reading {
  std::size_t chunk = 65536;
  std::chrono::milliseconds pause{0};
  int receive_buffer = 0;  // SO_RCVBUF when not 0, so that what is left unread soon fills it
};

// The slow ones take about a third of what comes: a temperature is about 50 bytes as a stream
// frame or a websocket message, twice a second.
constexpr Reading FULL{};
constexpr Reading SLOW_STREAMS{256, 1000ms, 4096};  // a stream of each of 24 Simulators
constexpr Reading SLOW_LISTENER{32, 1000ms, 4096};  // one temperature

// Takes the whole stream frames off `got`; their number.
std::uint64_t stream_frames(std::string& got) {
  std::uint64_t n = 0;
  while (const auto frame = live::take_sdk_frame(got)) {
    if (frame->header.key == VarKey(tsi::STREAM_KEY)) ++n;
  }
  return n;
}

// Takes the whole websocket frames off `got` (after the reply head): the number of messages, and
// in `pongs` the answers to the service's pings (a client's frames are masked: with zeros here).
std::uint64_t websocket_messages(std::string& got, std::string& pongs) {
  std::uint64_t n = 0;
  for (;;) {
    if (got.size() < 2) return n;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(got[i]); };
    std::size_t head = 2;
    std::uint64_t length = byte(1) & 0x7f;
    if (length == 126) head = 4;
    if (length == 127) head = 10;
    if (got.size() < head) return n;
    if (head > 2) {
      length = 0;
      for (std::size_t i = 2; i < head; ++i) length = length << 8 | byte(i);
    }
    if (got.size() < head + length) return n;
    const std::uint8_t opcode = byte(0) & 0x0f;
    if (opcode == 0x9 && length < 126) {
      pongs += {'\x8a', static_cast<char>(0x80 | length), 0, 0, 0, 0};
      pongs.append(got, head, length);
    } else if (opcode < 0x8 && (byte(0) & 0x80) != 0) {
      ++n;
    }
    got.erase(0, head + length);
  }
}

// One follower for the whole run: connects, sends `opening`, reads what comes as `reading` says
// and counts it; connects again a second after the service ended it, or once nothing has come
// for 15 s (every stream it had has ended).
void follow(const std::atomic<bool>& stopping, std::uint16_t port, const std::string& opening,
            Reading reading, bool websocket, Tally& tally) {
  while (!stopping) {
    auto c = Conn::open(port, nullptr, Clock::now() + 5s);
    if (reading.receive_buffer > 0 && c) {
      ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &reading.receive_buffer,
                   sizeof reading.receive_buffer);
    }
    if (!c || !c->write(opening)) {
      sleep_until(Clock::now() + 1s, stopping);
      continue;
    }
    ++tally.follows;
    std::string got;
    bool upgraded = !websocket;
    bool ended_by_service = false;
    while (!stopping) {
      const auto deadline = Clock::now() + 15s;
      c->set_deadline(deadline);
      if (!c->read_some(got, reading.chunk)) {
        ended_by_service = Clock::now() < deadline;
        break;
      }
      if (!upgraded) {
        const auto head = live::parse_head(got);
        if (!head) continue;
        if (head->status != 101) break;
        got.erase(0, head->body_at);
        upgraded = true;
      }
      std::string pongs;
      tally.items += websocket ? websocket_messages(got, pongs) : stream_frames(got);
      if (!pongs.empty() && !c->write(pongs)) break;
      if (reading.pause.count() > 0) sleep_until(Clock::now() + reading.pause, stopping);
    }
    if (ended_by_service) ++tally.ended;
    sleep_until(Clock::now() + 1s, stopping);
  }
}

}  // namespace

void start_followers(Crew& crew, const live::Service& s, const Fleet& fleet, Tally& tally) {
  const std::string starts = sdk_starts(fleet);
  const auto sdk = [&](Reading reading) {
    crew.start([&, starts, reading](const std::atomic<bool>& stopping) {
      follow(stopping, s.sdk_port(), starts, reading, false, tally);
    });
  };
  const auto listener = [&](const Fleet::Topic& topic, Reading reading) {
    crew.start([&, upgrade = listen_upgrade(topic, s.http_port()),
                reading](const std::atomic<bool>& stopping) {
      follow(stopping, s.http_port(), upgrade, reading, true, tally);
    });
  };
  for (int i = 0; i < 4; ++i) sdk(FULL);
  for (int i = 0; i < 2; ++i) sdk(SLOW_STREAMS);
  for (std::size_t i = 0; i < fleet.temperatures.size(); i += 3) {
    listener(fleet.temperatures[i], FULL);
  }
  for (std::size_t i = 1; i < 3 && i < fleet.temperatures.size(); ++i) {
    listener(fleet.temperatures[i], SLOW_LISTENER);
  }
}

}  // namespace soak
