#pragma once
// A time limit on waiting for the peer: armed before a read or write, it closes the connection's
// socket if it runs out first, which ends the wait with an error.
//
// Arming and disarming only move the limit: the timer's wait is started once and, when it ends
// before the limit (the limit moved on meanwhile), waits again for the limit as it is then. A
// request thus costs no timer operation, no allocation and no cancelled wait to run. Used on the
// socket's executor only (the timer's handler runs there too), so nothing needs a lock.
//
// An owner may give what a limit that runs out does in place of the close (last words first, or
// a close put off until a write under way has ended): it must still end the waits it bounds.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick::api::rest {

class Deadline {
 public:
  Deadline(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit,
           std::function<void()> run_out = {})
      : state_(std::make_shared<State>(socket, limit, std::move(run_out))) {}
  ~Deadline() { forget(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm() {
    State& s = *state_;
    s.due = Clock::now() + s.limit;
    s.armed = true;
    s.ran_out = false;
    if (!s.waiting) wait(state_);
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

  struct State {
    State(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds l, std::function<void()> r)
        : timer(s.get_executor()), socket(&s), limit(l), run_out(std::move(r)) {}
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket* socket;
    std::chrono::milliseconds limit;
    std::function<void()> run_out;  // in place of the close, when given
    Clock::time_point due{};
    bool alive = true;
    bool armed = false;
    bool waiting = false;  // the timer has a wait under way
    bool ran_out = false;  // the limit ran out while armed: the socket was closed
  };

  // The wait holds the state, not this object: the timer's destruction ends it with an error.
  static void wait(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.expires_at(state->due);
    state->timer.async_wait([state](boost::system::error_code ec) {
      State& s = *state;
      s.waiting = false;
      if (ec || !s.alive || !s.armed) return;
      if (Clock::now() < s.due) {
        wait(state);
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

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::api::rest
