#include "tarnwick/stopper.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <list>
#include <mutex>

#include "trace/trace.h"

namespace tarnwick::stopper {
namespace {
constexpr std::string_view TRACE_TARGET = "tarnwick::stopper";

// Tasks spawned and not yet destroyed; the waiters of stop_and_wait are told each time it falls to
// none (under ENDED_MUTEX, so that a waiter between its look and its wait misses nothing).
std::atomic<std::size_t> RUNNING{0};
std::mutex ENDED_MUTEX;
std::condition_variable ENDED;
}  // namespace

detail::Running::Running() { RUNNING.fetch_add(1, std::memory_order_relaxed); }

detail::Running::~Running() {
  if (!counted_ || RUNNING.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(ENDED_MUTEX);
  ENDED.notify_all();
}

bool stop_and_wait(std::chrono::milliseconds limit) {
  GLOBO_STOP.close();
  std::unique_lock lock(ENDED_MUTEX);
  return ENDED.wait_for(lock, limit, [] { return RUNNING.load(std::memory_order_acquire) == 0; });
}

Stopper::~Stopper() {
  if (std::uncaught_exceptions() > unwinding_at_birth_) {
    TRACE_ERROR("Panic detected, halting system");
    stop();
  }
}

namespace asio = boost::asio;

// A task's cancellation signal, and which task it serves now: `task` is 0 while none does.
struct Group::Slot {
  asio::cancellation_signal signal;
  std::uint64_t task = 0;
  bool cancelled = false;  // by the task's handle
};

// Used on the group's strand only. A task's signal is kept until a later spawn takes it again: the
// co_spawn that used it may still be ending on the strand when the task's completion runs.
struct Group::Core {
  explicit Core(asio::any_io_executor ex) : strand(std::move(ex)) {}

  void stop_all() {
    stopped = true;
    for (auto it = running.begin(); it != running.end();) {
      // A cancellation may complete the task at once, which moves its signal to `idle`.
      auto next = std::next(it);
      it->signal.emit(asio::cancellation_type::terminal);
      it = next;
    }
  }

  asio::any_io_executor strand;
  std::list<Slot> running;
  std::list<Slot> idle;
  std::uint64_t spawned = 0;
  asio::cancellation_signal watch;
  bool watching = false;
  bool stopped = false;
};

void Group::Task::cancel() const {
  if (slot_ == nullptr || slot_->task != id_) return;
  slot_->cancelled = true;
  slot_->signal.emit(asio::cancellation_type::terminal);
}

namespace {

rt::awaitable<void> watch_signal(std::shared_ptr<Group::Core> core) {
  try {
    co_await GLOBO_STOP.wait();
  } catch (const boost::system::system_error&) {
    co_return;  // the group is gone
  }
  core->stop_all();
}

// `running` first, as in run_until_stopped.
rt::awaitable<void> run_in_group(detail::Running running, std::shared_ptr<Group> group,
                                 std::shared_ptr<Group::Core> core, const Group::Slot& slot,
                                 rt::awaitable<void> task) {
  (void)running;
  // Made inside the task, so that the panic it reports is this task's.
  Stopper stopper;
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    // The slot still serves this task: its completion, which frees it, comes after.
    if (!(core->stopped || slot.cancelled) || e.code() != asio::error::operation_aborted) throw;
  }
  (void)group;
}

}  // namespace

std::shared_ptr<Group> Group::make(asio::any_io_executor strand) {
  return std::shared_ptr<Group>(new Group(std::make_shared<Core>(std::move(strand))));
}

Group::~Group() {
  if (!core_->watching) return;
  // The last holder may be anywhere: the waiter's signal is emitted on the strand.
  asio::post(core_->strand,
             [core = core_] { core->watch.emit(asio::cancellation_type::terminal); });
}

Group::Task Group::spawn(rt::awaitable<void> task) {
  if (Stopper().is_stopped() || core_->stopped) return {};
  if (!core_->watching) {
    core_->watching = true;
    asio::co_spawn(core_->strand, watch_signal(core_),
                   asio::bind_cancellation_slot(core_->watch.slot(), [](std::exception_ptr) {}));
  }
  if (core_->idle.empty()) core_->idle.emplace_back();
  auto it = core_->idle.begin();
  core_->running.splice(core_->running.end(), core_->idle, it);
  const std::uint64_t id = ++core_->spawned;
  it->task = id;
  it->cancelled = false;
  Task handle(core_, &*it, id);
  asio::co_spawn(
      core_->strand,
      run_in_group(detail::Running(), shared_from_this(), core_, *it, std::move(task)),
      asio::bind_cancellation_slot(it->signal.slot(), [core = core_, it](std::exception_ptr) {
        it->task = 0;
        core->idle.splice(core->idle.end(), core->running, it);
      }));
  return handle;
}

}  // namespace tarnwick::stopper
