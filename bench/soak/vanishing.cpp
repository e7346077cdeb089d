#include <sys/socket.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "crew.h"

namespace soak {

namespace {

using namespace std::chrono_literals;

constexpr auto EVERY = 3s;
constexpr auto SILENT_FOR = 120s;

}  // namespace

void start_vanishing(Crew& crew, const live::Service& s, const Fleet& fleet, Tally& tally) {
  crew.start([&](const std::atomic<bool>& stopping) {
    const std::string starts = sdk_starts(fleet);
    // Silent clients, the oldest first, with the time each is to be closed.
    std::deque<std::pair<Clock::time_point, std::unique_ptr<Conn>>> silent;
    for (std::size_t i = 0; sleep_until(Clock::now() + EVERY, stopping); ++i) {
      const Call& call = fleet.calls[i % fleet.calls.size()];
      const Fleet::Topic& topic = fleet.temperatures[i % fleet.temperatures.size()];
      // What it asks for, and of which API: streams and a call, a websocket, or a REST call.
      const bool sdk = i % 3 == 0;
      const std::string opening = sdk          ? starts + sdk_proxy(call, next_seq())
                                  : i % 3 == 1 ? listen_upgrade(topic, s.http_port())
                                               : rest_proxy(call, s.http_port(), next_seq());
      auto c = Conn::open(sdk ? s.sdk_port() : s.http_port(), nullptr, Clock::now() + 5s);
      if (!c || !c->write(opening)) continue;
      ++tally.vanished;
      if (i / 3 % 2 == 0) {
        const linger reset{1, 0};
        ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        silent.emplace_back(Clock::now() + SILENT_FOR, std::move(c));
      }
      while (!silent.empty() && silent.front().first <= Clock::now()) silent.pop_front();
    }
  });
}

}  // namespace soak
