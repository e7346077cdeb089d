#include "tarnwick/api/abandoned_call.h"

#include "rt/sleep.h"
#include "rt/task.h"

namespace tarnwick::api {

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
}

void CallWatch::client_gone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  time_locked();
}

void CallWatch::time_locked() {
  if (!gone_ || timing_ || calls_ == nullptr) return;
  timing_ = true;
  // Named, then moved: g++ 12 destroys a temporary passed by value to a coroutine twice.
  std::shared_ptr<CallWatch> self = shared_from_this();
  rt::spawn(give_up_after(std::move(self)));
}

rt::awaitable<void> CallWatch::give_up_after(std::shared_ptr<CallWatch> self) {
  co_await rt::sleep(self->wait_);
  self->give_up();
}

void CallWatch::give_up() {
  std::lock_guard lock(mutex_);
  given_up_ = true;
  for (Call* call = calls_; call != nullptr; call = call->next_) give_up_locked(*call);
  given_up_signal_.close();
}

void CallWatch::give_up_locked(Call& call) {
  // A proxy whose reply came meanwhile is not given up: it has its answer.
  const bool given_up = !call.canceller_ || call.canceller_->cancel();
  call.given_up_.store(given_up, std::memory_order_release);
}

}  // namespace tarnwick::api
