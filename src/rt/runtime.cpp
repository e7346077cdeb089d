#include "rt/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "rt/blocking_pool.h"

namespace rt {
namespace {

std::size_t available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::thread::hardware_concurrency();
}

// Blocking calls may sleep for long (the terminal UI holds one for its whole life), so the pool
// has room for several of them beside the short ones; it starts them only when work needs them.
std::size_t blocking_pool_size(std::size_t workers) {
  return std::max<std::size_t>(8, 2 * workers);
}

// Storage for an object that is built once and never destroyed, without a heap allocation.
template <class T>
union NoDestroy {
  template <class... Args>
  explicit NoDestroy(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~NoDestroy() {}
  T value;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t workers)
      : io(static_cast<int>(workers)),
        work(boost::asio::make_work_guard(io)),
        pool(blocking_pool_size(workers)) {
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "rt-worker");
        io.run();
      });
    }
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  BlockingPool pool;
  std::vector<std::thread> threads;
};

namespace {

// The threads keep running until the process ends, so the state they use is never destroyed.
Runtime::Impl& process_runtime_state() {
  static NoDestroy<Runtime::Impl> impl(std::max<std::size_t>(2, available_cores()));
  return impl.value;
}

}  // namespace

Runtime::Runtime() : impl_(&process_runtime_state()) {}

boost::asio::io_context& Runtime::io_context() noexcept { return impl_->io; }
BlockingPool& Runtime::blocking_pool() noexcept { return impl_->pool; }
boost::asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }
std::size_t Runtime::worker_count() const noexcept { return impl_->threads.size(); }
bool Runtime::in_worker_thread() const noexcept {
  return impl_->io.get_executor().running_in_this_thread();
}

Runtime& runtime() {
  static Runtime instance;
  return instance;
}

boost::asio::any_io_executor executor() { return runtime().executor(); }

}  // namespace rt
