#pragma once
// The process runtime: one io_context run by worker threads (one per available core, at least 2)
// and one pool for blocking work (rt::BlockingPool), which starts its threads as blocking work
// needs them, up to max(8, 2 × workers), and lets each go after 10 s without work. It is built on
// first use, from any thread, and is never shut down: its threads are not joined, so the process
// ends through std::_Exit (or a plain exit while the workers sleep).
//
// Never block a worker thread: the wake-ups and spawns a task makes are queued behind its current
// step on its own thread, so a worker that blocks waiting for them waits for ever. Blocking calls
// belong on the blocking pool (rt::spawn_blocking).

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace rt {

class BlockingPool;

class Runtime {
 public:
  struct Impl;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context that runs every task. Run only by the runtime's workers.
  boost::asio::io_context& io_context() noexcept;
  // The pool for blocking calls (spawn_blocking); its threads never run tasks.
  BlockingPool& blocking_pool() noexcept;

  boost::asio::any_io_executor executor() const;
  std::size_t worker_count() const noexcept;
  // True on a worker thread of the io_context, where blocking (e.g. block_on) would stall tasks.
  bool in_worker_thread() const noexcept;

 private:
  friend Runtime& runtime();

  Runtime();

  Impl* impl_;
};

// The process runtime, built on the first call (thread-safe).
Runtime& runtime();

// Executor of the runtime's workers.
boost::asio::any_io_executor executor();

}  // namespace rt
