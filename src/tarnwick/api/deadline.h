#pragma once
// A time limit on waiting for the peer: armed before a read or write, it closes the connection's
// socket if it runs out first, which ends the wait with an error.
//
//   Deadline request(socket, 30s);                      // the limit runs from each arm()
//   Deadline reply(socket, 10s, Deadline::Since::Taken);  // from the last byte the peer took
//   reply.arm();
//   auto [ec, n] = co_await async_write(stream, buffers, rt::tuple_awaitable);
//   if (!reply.disarm() || ec) ...                      // false: it ran out, the socket is closed
//
// - Since::Arm: the limit runs from arm(), for a wait on what the peer sends.
// - Since::Taken: the limit runs from the last time the peer was seen to take bytes (the count it
//   has acknowledged, tcp_peer.h), looked at every tenth of the limit while armed, the first look
//   within a tenth of arm(); for a write, so that a peer that takes nothing for the limit is cut
//   (give or take a tenth of it: what it takes before the first look is not seen), and one that
//   takes bytes slowly never is. Where the kernel keeps no such count, it runs from arm().
// - Since::Drained: as Arm, for a wait on the peer's next words after a reply, but the limit does
//   not run out while the peer is still taking what was written to it before (the kernel still
//   holds bytes for it, tcp_peer.h): found so when the limit comes, the limit is put off, looked at
//   every tenth of it, moved on while the peer takes bytes, and run again whole from the look that
//   finds all it was written by then taken. A peer that takes nothing for the limit runs it out.
//   It is put off once for each arm(): what is written later (a PING's answer) does not put it off
//   again. The looks begin only at the limit, so arming costs no more than Arm.
// - Arming and disarming only move the limit: the timer's wait is started once and, when it ends
//   before the limit (the limit moved on meanwhile), waits again for the limit as it is then. A
//   request, or a write, thus costs no timer operation, no allocation, no system call and no
//   cancelled wait to run.
// - An owner may give what a limit that runs out does in place of the close (last words first, or
//   a close put off until a write under way has ended): it must still end the waits it bounds.
// - Used on the socket's executor only (the timer's handler runs there too), so nothing needs a
//   lock. The socket must outlive the deadline, or the deadline must forget() it first.

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tarnwick/api/tcp_peer.h"

namespace tarnwick::api {

class Deadline {
 public:
  enum class Since { Arm, Taken, Drained };

  Deadline(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit,
           Since since = Since::Arm, std::function<void()> run_out = {})
      : state_(std::make_shared<State>(socket, limit, since, std::move(run_out))) {}
  ~Deadline() { forget(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm() {
    State& s = *state_;
    const Clock::time_point now = Clock::now();
    s.due = now + s.limit;
    s.armed = true;
    s.ran_out = false;
    s.counted = false;
    s.put_off = false;
    s.draining = false;
    if (!s.waiting) wait(state_, now);
  }
  // False when the limit had run out (the socket is closed, or its owner was told).
  bool disarm() {
    state_->armed = false;
    return !state_->ran_out;
  }
  // For a socket about to go while this outlives it: a limit that ran out meanwhile closes nothing.
  void forget() {
    state_->alive = false;
    state_->timer.cancel();
  }

 private:
  using Clock = boost::asio::steady_timer::clock_type;

  // How often a write's limit looks at what the peer has taken.
  static constexpr int LOOKS_PER_LIMIT = 10;

  struct State {
    State(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds l, Since since,
          std::function<void()> r)
        : timer(s.get_executor()),
          socket(&s),
          limit(l),
          since(since),
          look(std::max(l / LOOKS_PER_LIMIT, std::chrono::milliseconds(1))),
          run_out(std::move(r)) {}
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket* socket;
    std::chrono::milliseconds limit;
    Since since;
    std::chrono::milliseconds look;
    std::function<void()> run_out;  // in place of the close, when given
    Clock::time_point due{};
    // What the peer had taken at the last look since arm(), once there has been one (Since::Taken).
    std::optional<std::uint64_t> taken;
    bool counted = false;
    // Since::Drained: the limit came while the peer still had bytes to take (put off), and they
    // are not all taken yet (draining): all are once it has taken this many in all.
    bool put_off = false;
    bool draining = false;
    std::optional<std::uint64_t> drained_at;
    bool alive = true;
    bool armed = false;
    bool waiting = false;  // the timer has a wait under way
    bool ran_out = false;  // the limit ran out while armed: the socket was closed, or run_out run
  };

  // The wait holds the state, not this object: the timer's destruction ends it with an error.
  static void wait(const std::shared_ptr<State>& state, Clock::time_point now) {
    State& s = *state;
    s.waiting = true;
    const bool looking = s.since == Since::Taken || s.draining;
    s.timer.expires_at(looking ? std::min(s.due, now + s.look) : s.due);
    s.timer.async_wait([state](boost::system::error_code ec) {
      State& s = *state;
      s.waiting = false;
      if (ec || !s.alive || !s.armed) return;
      const Clock::time_point now = Clock::now();
      if (s.since == Since::Taken) {
        const std::optional<std::uint64_t> taken = bytes_taken(s.socket->native_handle());
        if (s.counted && taken != s.taken) s.due = now + s.limit;
        s.taken = taken;
        s.counted = true;
      }
      if (s.since == Since::Drained && (s.draining || (!s.put_off && now >= s.due))) {
        look_at_waiting(s, now);
      }
      if (now < s.due) {
        wait(state, now);
        return;
      }
      s.ran_out = true;
      if (s.run_out) {
        s.run_out();
        return;
      }
      boost::system::error_code ignored;
      s.socket->close(ignored);
    });
  }

  // Since::Drained, at the limit and at each look while the peer takes what it was written.
  static void look_at_waiting(State& s, Clock::time_point now) {
    const int fd = s.socket->native_handle();
    if (!s.draining) {
      const std::optional<std::uint64_t> waiting = bytes_waiting(fd);
      if (waiting.value_or(0) == 0) return;  // nothing to take: it runs out
      s.put_off = true;
      s.draining = true;
      s.taken = bytes_taken(fd);
      // The count of bytes taken once all written so far are; without it, none held tells.
      s.drained_at = s.taken ? std::optional(*s.taken + *waiting) : std::nullopt;
      s.due = now + s.limit;
      return;
    }
    const std::optional<std::uint64_t> taken = bytes_taken(fd);
    const bool all_taken =
        s.drained_at ? !taken || *taken >= *s.drained_at : bytes_waiting(fd).value_or(0) == 0;
    if (all_taken) {
      s.draining = false;
      s.due = now + s.limit;
    } else if (taken != s.taken) {
      s.due = now + s.limit;
    }
    s.taken = taken;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::api
