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
// - Since::Drained: as Arm, for a wait on the peer's next words after a reply, but the limit runs
//   from the moment the peer has taken all that was written to it by then (the kernel holds no
//   byte for it any more, tcp_peer.h), whether that comes before the limit or after it. It is
//   looked at within a tenth of arm() and every tenth after while armed: while the peer still
//   takes bytes, the limit moves on with them; the look that finds all taken runs it whole from
//   the peer's last acknowledgement, taken as no earlier than the look before (so never less than
//   the limit from the taking; a later acknowledgement, a window update say, adds at most a
//   tenth). A peer that takes nothing for the limit runs it out. What was written by the first
//   look counts; what is written later (a PING's answer) does not. Where the kernel does not say
//   when it last acknowledged, the limit runs from the look that finds all taken.
// - Arming and disarming only move the limit: the timer's wait is started once and, when it ends
//   before the limit (the limit moved on meanwhile, or a look is due), waits again. A request, or
//   a write, thus costs no timer operation, no allocation, no system call and no cancelled wait
//   to run: the kernel is asked at the looks alone.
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
    s.drain = Drain::Unseen;
    s.last_look = now;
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

  // How often a limit looks at what the peer has taken.
  static constexpr int LOOKS_PER_LIMIT = 10;

  // Since::Drained, since arm(): no look yet, the peer still taking what it was written, or all of
  // it taken (the limit then runs from there).
  enum class Drain : std::uint8_t { Unseen, Taking, Taken };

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
    // Since::Drained: how far the peer is with what it was written, and while Taking, the count
    // of bytes taken once it has taken all of it; arm(), then each look that found it Taking.
    Drain drain = Drain::Unseen;
    std::optional<std::uint64_t> drained_at;
    Clock::time_point last_look{};
    bool alive = true;
    bool armed = false;
    bool waiting = false;  // the timer has a wait under way
    bool ran_out = false;  // the limit ran out while armed: the socket was closed, or run_out run
  };

  // The wait holds the state, not this object: the timer's destruction ends it with an error.
  static void wait(const std::shared_ptr<State>& state, Clock::time_point now) {
    State& s = *state;
    s.waiting = true;
    // A Drained limit looks on after the drain too: its next arm() gets a look within a tenth.
    const bool looking = s.since != Since::Arm;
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
      if (s.since == Since::Drained && s.drain != Drain::Taken) look_at_waiting(s, now);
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

  // Since::Drained, at each look until the peer has taken what it was written by the first.
  static void look_at_waiting(State& s, Clock::time_point now) {
    const int fd = s.socket->native_handle();
    if (s.drain == Drain::Unseen) {
      const std::optional<std::uint64_t> waiting = bytes_waiting(fd);
      if (waiting.value_or(0) == 0) {
        all_taken(s, now);
        return;
      }
      s.drain = Drain::Taking;
      s.taken = bytes_taken(fd);
      // The count of bytes taken once all written so far are; without it, none held tells.
      s.drained_at = s.taken ? std::optional(*s.taken + *waiting) : std::nullopt;
      s.last_look = now;
      return;
    }
    const std::optional<std::uint64_t> taken = bytes_taken(fd);
    const bool done =
        s.drained_at ? !taken || *taken >= *s.drained_at : bytes_waiting(fd).value_or(0) == 0;
    if (done) {
      all_taken(s, now);
      return;
    }
    if (taken != s.taken) s.due = now + s.limit;
    s.taken = taken;
    s.last_look = now;
  }

  // The peer took its last bytes after the look before (or arm()) and by now: with its last
  // acknowledgement, which a later one (a window update, bytes of its next words) only puts
  // later.
  static void all_taken(State& s, Clock::time_point now) {
    s.drain = Drain::Taken;
    const std::optional<std::chrono::milliseconds> ago = since_last_ack(s.socket->native_handle());
    const Clock::time_point at = ago ? now - *ago : now;
    s.due = std::clamp(at, s.last_look, now) + s.limit;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::api
