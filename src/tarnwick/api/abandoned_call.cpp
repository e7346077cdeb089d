#include "tarnwick/api/abandoned_call.h"

#include <boost/asio/steady_timer.hpp>

#include "rt/runtime.h"

namespace tarnwick::api {

namespace {
std::atomic<std::size_t> live_watches{0};
}  // namespace

struct CallWatch::Timer {
  boost::asio::steady_timer timer{rt::executor()};
};

CallWatch::CallWatch(std::chrono::milliseconds wait) : wait_(wait) {
  live_watches.fetch_add(1, std::memory_order_relaxed);
}

CallWatch::~CallWatch() { live_watches.fetch_sub(1, std::memory_order_relaxed); }

std::size_t CallWatch::live() { return live_watches.load(std::memory_order_relaxed); }

std::shared_ptr<CallWatch> CallWatch::make(std::chrono::milliseconds wait) {
  return std::shared_ptr<CallWatch>(new CallWatch(wait));
}

CallWatch::Call::Call(CallWatch& watch) : watch_(watch) { watch_.enrol(*this); }

CallWatch::Call::Call(CallWatch& watch, Canceller canceller)
    : watch_(watch), canceller_(std::move(canceller)) {
  watch_.enrol(*this);
}

CallWatch::Call::~Call() { watch_.leave(*this); }

void CallWatch::enrol(Call& call) {
  std::lock_guard lock(mutex_);
  if (given_up_) {
    give_up_locked(call);
    return;
  }
  call.next_ = calls_;
  if (calls_ != nullptr) calls_->prev_ = &call;
  calls_ = &call;
  time_locked();
}

void CallWatch::leave(Call& call) {
  std::lock_guard lock(mutex_);
  if (call.prev_ != nullptr) {
    call.prev_->next_ = call.next_;
  } else if (calls_ == &call) {
    calls_ = call.next_;
  }
  if (call.next_ != nullptr) call.next_->prev_ = call.prev_;
  call.prev_ = call.next_ = nullptr;
  // Nothing left to give up: the timer's wait ends now, not at the deadline, and with it the
  // watch's own reference. A client that leaves call after call, each ended before its wait, holds
  // no timer for any of them.
  if (calls_ == nullptr && timing_) {
    timing_ = false;
    timer_->timer.cancel();
  }
}

void CallWatch::client_gone() {
  std::lock_guard lock(mutex_);
  if (gone_) return;
  gone_ = true;
  deadline_ = std::chrono::steady_clock::now() + wait_;
  time_locked();
}

void CallWatch::time_locked() {
  if (!gone_ || timing_ || given_up_ || calls_ == nullptr) return;
  timing_ = true;
  if (!timer_) timer_ = std::make_unique<Timer>();
  timer_->timer.expires_at(deadline_);
  // A wait cancelled by leave() completes with an error and does nothing; one that had already
  // expired by then gives up whatever calls have come since, which are past the deadline too.
  timer_->timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->give_up();
  });
}

void CallWatch::give_up() {
  std::lock_guard lock(mutex_);
  if (given_up_) return;
  given_up_ = true;
  timing_ = false;
  for (Call* call = calls_; call != nullptr; call = call->next_) give_up_locked(*call);
  given_up_signal_.close();
}

void CallWatch::give_up_locked(Call& call) {
  // A proxy whose reply came meanwhile is not given up: it has its answer.
  const bool given_up = !call.canceller_ || call.canceller_->cancel();
  call.given_up_.store(given_up, std::memory_order_release);
}

}  // namespace tarnwick::api
