#include "tarnwick/api/connection_budget.h"

namespace tarnwick::api {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct ConnectionBudget::Entry {
  explicit Entry(const Endpoint& peer) : peer(peer), idle_since(now_ns()) {}

  const Endpoint peer;
  std::atomic<std::size_t> busy{0};
  // Steady-clock nanoseconds: when the last Busy ended, or when the connection was accepted.
  std::atomic<std::int64_t> idle_since;
  std::mutex evict_mutex;
  std::function<void()> close;  // under evict_mutex
  bool evicted = false;         // under evict_mutex
  // Its place in the budget's list while it holds one; under the budget's mutex.
  std::optional<std::list<std::shared_ptr<Entry>>::iterator> listed;
};

ConnectionBudget::Busy::Busy(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {
  entry_->busy.fetch_add(1, std::memory_order_acq_rel);
}

ConnectionBudget::Busy& ConnectionBudget::Busy::operator=(Busy&& o) noexcept {
  if (this != &o) {
    release();
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void ConnectionBudget::Busy::release() noexcept {
  if (!entry_) return;
  // Stamped before the count drops: whoever sees the connection idle sees when it became so.
  entry_->idle_since.store(now_ns(), std::memory_order_relaxed);
  entry_->busy.fetch_sub(1, std::memory_order_acq_rel);
  entry_.reset();
}

ConnectionBudget::Place::~Place() {
  if (budget_) budget_->give_back(*entry_);
}

void ConnectionBudget::Place::on_evict(std::function<void()> close) const {
  std::unique_lock lock(entry_->evict_mutex);
  if (entry_->evicted) {
    lock.unlock();
    close();
    return;
  }
  entry_->close = std::move(close);
}

bool ConnectionBudget::Reporter::allow(Clock::time_point now, std::size_t& unreported) {
  if (last_ && now - *last_ < std::chrono::seconds(1)) {
    ++unreported_;
    return false;
  }
  last_ = now;
  unreported = unreported_;
  unreported_ = 0;
  return true;
}

std::shared_ptr<ConnectionBudget> ConnectionBudget::make(std::size_t max, Events events) {
  return std::shared_ptr<ConnectionBudget>(new ConnectionBudget(max, events));
}

std::optional<ConnectionBudget::Place> ConnectionBudget::admit(const Endpoint& peer) {
  auto entry = std::make_shared<Entry>(peer);
  std::shared_ptr<Entry> victim;
  std::size_t unreported = 0;
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= max_) {
      std::int64_t oldest = 0;
      for (const auto& e : entries_) {
        if (e->busy.load(std::memory_order_acquire) != 0) continue;
        const std::int64_t since = e->idle_since.load(std::memory_order_relaxed);
        if (!victim || since < oldest) {
          victim = e;
          oldest = since;
        }
      }
      if (victim) {
        entries_.erase(*victim->listed);
        victim->listed.reset();
        report = evictions_.allow(Clock::now(), unreported);
      } else {
        report = refusals_.allow(Clock::now(), unreported);
      }
    }
    if (victim || entries_.size() < max_) entry->listed = entries_.insert(entries_.end(), entry);
  }
  // Reported with no lock held: a trace event is stored in the database.
  if (!entry->listed) {
    if (report) events_.refused(peer, unreported);
    return std::nullopt;
  }
  if (victim) {
    const auto idle =
        std::chrono::nanoseconds(now_ns() - victim->idle_since.load(std::memory_order_relaxed));
    if (report) {
      events_.evicted(victim->peer, std::chrono::duration_cast<std::chrono::milliseconds>(idle),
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

void ConnectionBudget::give_back(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.listed) return;  // evicted: its place went to another
  entries_.erase(*entry.listed);
  entry.listed.reset();
}

std::size_t ConnectionBudget::open() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tarnwick::api
