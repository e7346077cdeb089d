#include "tarnwick/api/connection_budget.h"

#include <vector>

#include "tarnwick/api/tcp_peer.h"

namespace tarnwick::api {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct ConnectionBudget::Entry {
  Entry(const Endpoint& peer, int fd) : peer(peer), fd(fd) {}

  const Endpoint peer;
  const int fd;
  std::atomic<std::size_t> busy{0};
  std::mutex evict_mutex;
  std::function<void()> close;  // under evict_mutex
  bool evicted = false;         // under evict_mutex
  std::atomic<bool> retired{false};
  // Under the budget's mutex: its place in the idle or the busy list while it holds a place, and
  // since when it has been idle (steady-clock nanoseconds; accept, or the end of its last Busy).
  std::optional<List::iterator> listed;
  bool in_idle = true;
  std::int64_t idle_since = now_ns();
  // close_stalled's alone: the client's acknowledged count at the last look, since when data has
  // waited for it with that count (none: nothing waits), and whether it has been closed for it.
  std::optional<std::uint64_t> taken;
  std::optional<Clock::time_point> stalled_since;
  bool cut = false;
};

ConnectionBudget::Busy::Busy(std::shared_ptr<ConnectionBudget> budget, std::shared_ptr<Entry> entry)
    : budget_(std::move(budget)), entry_(std::move(entry)) {
  if (entry_->busy.fetch_add(1, std::memory_order_acq_rel) == 0) budget_->place_by_count(*entry_);
}

ConnectionBudget::Busy& ConnectionBudget::Busy::operator=(Busy&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void ConnectionBudget::Busy::release() noexcept {
  if (!entry_) return;
  if (entry_->busy.fetch_sub(1, std::memory_order_acq_rel) == 1) budget_->place_by_count(*entry_);
  entry_.reset();
  budget_.reset();
}

ConnectionBudget::Place::~Place() {
  if (budget_) budget_->give_back(*entry_);
}

void ConnectionBudget::Place::on_evict(std::function<void()> close) const {
  std::unique_lock lock(entry_->evict_mutex);
  // A connection retired while it was handed on (a handshake to its session) is closed by the
  // close function it has now, once idle.
  const bool closed_now = entry_->evicted || (entry_->retired.load() &&
                                              entry_->busy.load(std::memory_order_acquire) == 0);
  if (!entry_->evicted) entry_->close = close;
  lock.unlock();
  if (closed_now) close();
}

bool ConnectionBudget::close(Entry& entry) {
  std::function<void()> close;
  {
    std::lock_guard lock(entry.evict_mutex);
    close = entry.close;
  }
  if (!close) return false;
  close();
  return true;
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::make(std::size_t max, Events events) {
  return std::shared_ptr<ConnectionBudget>(new ConnectionBudget(max, events));
}

void ConnectionBudget::place_by_count(Entry& entry) {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    if (!entry.listed) return;  // evicted, or gone
    idle = entry.busy.load(std::memory_order_acquire) == 0;
    if (idle) {
      entry.idle_since = now_ns();
      idle_.splice(idle_.end(), entry.in_idle ? idle_ : busy_, *entry.listed);
    } else if (entry.in_idle) {
      busy_.splice(busy_.end(), idle_, *entry.listed);
    }
    entry.in_idle = idle;
  }
  if (idle && entry.retired.load()) close(entry);
}

void ConnectionBudget::retire_all() {
  std::vector<std::shared_ptr<Entry>> idle;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : busy_) e->retired.store(true);
    for (const auto& e : idle_) {
      e->retired.store(true);
      idle.push_back(e);
    }
  }
  for (const auto& e : idle) close(*e);
}

std::optional<ConnectionBudget::Place> ConnectionBudget::admit(const Endpoint& peer, int fd) {
  auto entry = std::make_shared<Entry>(peer, fd);
  std::shared_ptr<Entry> victim;
  std::int64_t victim_idle_since = 0;
  std::size_t unreported = 0;
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() + busy_.size() >= max_) {
      if (!idle_.empty()) {
        victim = idle_.front();
        victim_idle_since = victim->idle_since;
        idle_.pop_front();
        victim->listed.reset();
        closing_.fetch_add(1, std::memory_order_relaxed);
        report = evictions_.allow(unreported);
      } else {
        report = refusals_.allow(unreported);
      }
    }
    if (victim || idle_.size() + busy_.size() < max_) {
      entry->listed = idle_.insert(idle_.end(), entry);
    }
  }
  // Reported with no lock held: a trace event is stored in the database.
  if (!entry->listed) {
    if (report) events_.refused(peer, unreported);
    return std::nullopt;
  }
  if (victim) {
    if (report) {
      events_.evicted(victim->peer,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::nanoseconds(now_ns() - victim_idle_since)),
                      unreported);
    }
    std::function<void()> close;
    {
      std::lock_guard lock(victim->evict_mutex);
      victim->evicted = true;
      close = std::move(victim->close);
    }
    if (close) close();
  }
  return Place(shared_from_this(), std::move(entry));
}

void ConnectionBudget::close_stalled(std::chrono::milliseconds limit) {
  // The system calls are made with no lock held: the accept loop and every Busy take that lock.
  std::vector<std::shared_ptr<Entry>> open;
  {
    std::lock_guard lock(mutex_);
    open.reserve(idle_.size() + busy_.size());
    open.insert(open.end(), idle_.begin(), idle_.end());
    open.insert(open.end(), busy_.begin(), busy_.end());
  }
  const Clock::time_point now = Clock::now();
  for (const std::shared_ptr<Entry>& e : open) {
    if (e->fd < 0 || e->cut) continue;
    if (bytes_waiting(e->fd).value_or(0) == 0) {
      e->stalled_since.reset();
      continue;
    }
    const std::optional<std::uint64_t> taken = bytes_taken(e->fd);
    if (!e->stalled_since || taken != e->taken) {
      e->taken = taken;
      e->stalled_since = now;
    } else if (now - *e->stalled_since >= limit) {
      e->cut = close(*e);
    }
  }
}

void ConnectionBudget::give_back(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.listed) {
    // Evicted: its place went to another, and now its socket is gone too.
    closing_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  (entry.in_idle ? idle_ : busy_).erase(*entry.listed);
  entry.listed.reset();
}

std::size_t ConnectionBudget::open() const {
  std::lock_guard lock(mutex_);
  return idle_.size() + busy_.size();
}

std::size_t ConnectionBudget::busy_count() const {
  std::lock_guard lock(mutex_);
  return busy_.size();
}

}  // namespace tarnwick::api
