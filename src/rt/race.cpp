#include "rt/race.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <limits>
#include <mutex>
#include <utility>

#include "rt/detail/wait.h"

namespace rt::detail {

namespace asio = boost::asio;

namespace {

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Branch bookkeeping (winner, errors, started/done, the cancellation signals) lives on the strand;
// `remaining_` is shared with the waiting caller under `mutex_`.
class RaceCore {
 public:
  explicit RaceCore(std::size_t branches)
      : signals_(branches),
        started_(branches, false),
        done_(branches, false),
        remaining_(branches) {}

  bool claim(std::size_t index) {
    if (winner_ != kNone) return false;
    winner_ = index;
    cancel(asio::cancellation_type::terminal, index);
    return true;
  }

  void fail(std::size_t index, std::exception_ptr error) {
    if (winner_ == kNone) {
      winner_ = index;
      winner_error_ = std::move(error);
      cancel(asio::cancellation_type::terminal, index);
    } else if (!loser_error_ && !is_operation_aborted(error)) {
      loser_error_ = std::move(error);
    }
  }

  // Runs on the strand. A branch that finishes while being started decides the race; the ones
  // after it are destroyed unstarted.
  void start(const std::shared_ptr<RaceCore>& self, std::vector<awaitable<void>> branches) {
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (winner_ != kNone) {
        { awaitable<void> unstarted = std::move(branches[i]); }
        finish(i);
        continue;
      }
      started_[i] = true;
      asio::co_spawn(
          strand_, std::move(branches[i]),
          asio::bind_cancellation_slot(
              signals_[i].slot(), asio::bind_executor(strand_, [self, i](std::exception_ptr error) {
                // Set only if the branch was cancelled before its body ran.
                if (error) self->fail(i, std::move(error));
                self->finish(i);
              })));
    }
  }

  // Cancels every running branch except `except`. Runs on the strand.
  void cancel(asio::cancellation_type_t type, std::size_t except = kNone) {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      if (i != except && started_[i] && !done_[i]) signals_[i].emit(type);
    }
  }

  awaitable<void> run(const std::shared_ptr<RaceCore>& self,
                      std::vector<awaitable<void>> branches) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    strand_ = asio::make_strand(co_await asio::this_coro::executor);
    asio::dispatch(strand_, [self, branches = std::move(branches)]() mutable {
      self->start(self, std::move(branches));
    });

    // From here on the branches reference this frame's caller: wait for all of them even if the
    // caller is cancelled, and pass the cancellation on to them instead.
    const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto forward = [&self](asio::cancellation_type_t type) {
      asio::post(self->strand_, [self, type] { self->cancel(type); });
    };
    co_await wait_forwarding_cancellation(
        mutex_, all_done_, [this] { return remaining_ == 0; }, forward);
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);

    // The caller takes the exceptions over, so that they end on its thread.
    std::exception_ptr winner_error = std::exchange(winner_error_, nullptr);
    std::exception_ptr loser_error = std::exchange(loser_error_, nullptr);
    if (winner_error) std::rethrow_exception(std::move(winner_error));
    if (loser_error) std::rethrow_exception(std::move(loser_error));
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void finish(std::size_t index) {
    done_[index] = true;
    WakeSet woken;
    std::lock_guard lock(mutex_);
    if (--remaining_ == 0) all_done_.wake_all(woken);
  }

  asio::any_io_executor strand_;
  std::vector<asio::cancellation_signal> signals_;
  std::vector<bool> started_;
  std::vector<bool> done_;
  std::size_t winner_ = kNone;
  std::exception_ptr winner_error_;
  std::exception_ptr loser_error_;

  std::mutex mutex_;
  WaitList all_done_;
  std::size_t remaining_;
};

std::shared_ptr<RaceCore> make_race_core(std::size_t branches) {
  return std::make_shared<RaceCore>(branches);
}

bool race_claim(RaceCore& core, std::size_t index) { return core.claim(index); }

void race_fail(RaceCore& core, std::size_t index, std::exception_ptr error) {
  core.fail(index, std::move(error));
}

awaitable<void> run_race(std::shared_ptr<RaceCore> core, std::vector<awaitable<void>> branches) {
  co_await core->run(core, std::move(branches));
}

}  // namespace rt::detail
