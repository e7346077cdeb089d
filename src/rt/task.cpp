#include "rt/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <stdexcept>
#include <utility>

#include "rt/blocking_pool.h"
#include "rt/detail/wait.h"

namespace rt::detail {

namespace asio = boost::asio;

void TaskStateBase::finish() noexcept {
  WakeSet woken;
  std::lock_guard lock(mutex_);
  finished_.store(true, std::memory_order_release);
  joiners_.wake_all(woken);
}

awaitable<void> TaskStateBase::wait_and_claim() {
  if (!is_finished()) {
    co_await wait(mutex_, joiners_, [this] { return finished_.load(std::memory_order_relaxed); });
  }
  {
    std::lock_guard lock(mutex_);
    if (claimed_) throw std::logic_error("rt::JoinHandle::join called twice");
    claimed_ = true;
  }
  // Taken over by the joiner, so that the exception ends on its thread.
  if (error) std::rethrow_exception(std::exchange(error, nullptr));
}

awaitable<void> start_later() {
  // Deferred, the task waits behind the spawner's current step on the spawner's thread instead of
  // waking another worker at once, which makes the common spawn-then-await hand-over cheap; idle
  // workers still take it from there. Having suspended once also spares co_spawn the extra post it
  // makes for a coroutine that ends without ever suspending.
  co_await asio::defer(asio::use_awaitable);
}

void launch(const asio::any_io_executor& ex, awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), asio::detached);
}

void post_blocking(std::move_only_function<void()> work) {
  runtime().blocking_pool().post(std::move(work));
}

void run_blocking(awaitable<void> task) {
  if (runtime().in_worker_thread()) {
    throw std::logic_error("rt::block_on called on a runtime worker thread");
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } done;
  auto signal = [](awaitable<void> inner, Done& d) -> awaitable<void> {
    co_await std::move(inner);  // run_task never throws
    std::lock_guard lock(d.mutex);
    d.done = true;
    d.cv.notify_one();
  };
  launch(executor(), signal(std::move(task), done));
  std::unique_lock lock(done.mutex);
  done.cv.wait(lock, [&] { return done.done; });
}

}  // namespace rt::detail
