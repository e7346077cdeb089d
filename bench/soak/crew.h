#pragma once
// The soak's clients: threads that each keep one kind of client going until the run ends, and
// what they count together.
//
//   Tally tally;
//   Crew crew;
//   start_callers(crew, service, fleet, 300, tally);
//   ...
//   crew.stop();   // every thread joined; the tally is final

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "fleet.h"
#include "live/service.h"

namespace soak {

using live::Clock;
using live::Conn;

struct Tally {
  std::atomic<std::uint64_t> calls_ok{0};
  std::atomic<std::uint64_t> calls_failed{0};  // refused, a hub or device error, or no reply in 5 s
  std::atomic<std::uint64_t> items{0};         // stream frames and websocket messages read
  std::atomic<std::uint64_t> follows{0};       // follower connections opened, reopenings included
  std::atomic<std::uint64_t> ended{0};         // follower connections the service ended
  std::atomic<std::uint64_t> vanished{0};      // connections dropped without a word, or abandoned
};

class Crew {
 public:
  ~Crew() { stop(); }
  void start(std::function<void(const std::atomic<bool>& stopping)> body) {
    threads_.emplace_back([this, body = std::move(body)] { body(stopping_); });
  }
  void stop() {
    stopping_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// Sleeps until `until`, or less once the run is stopping; false then.
bool sleep_until(Clock::time_point until, const std::atomic<bool>& stopping);

// Device calls at `per_second` in all, half through the socket API and half through the REST API
// (HTTP/1.1), over connections kept open, one call at a time on each, through every call of the
// fleet in turn.
void start_callers(Crew& crew, const live::Service& s, const Fleet& fleet, int per_second,
                   Tally& tally);

// Followers of every Simulator's temperature: socket API connections with a stream of each, and
// websocket listeners of one each; `slow` of each kind read a little at a time, falling behind.
// A follower the service ends comes back a second later.
void start_followers(Crew& crew, const live::Service& s, const Fleet& fleet, Tally& tally);

// Every few seconds a client that connects, asks for something (streams, a websocket, a device
// call) and vanishes: reset at once, or silent, never reading again, and closed two minutes later.
void start_vanishing(Crew& crew, const live::Service& s, const Fleet& fleet, Tally& tally);

}  // namespace soak
