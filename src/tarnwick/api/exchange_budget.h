#pragma once
// What the device calls of one server (proxy and publish) may hold at once, for the whole server.
// A device call has no time-out while its client is there, and one whose client has gone still
// waits a while (abandoned_call.h); so a device that never answers would otherwise let clients
// pile up calls without limit.
//
//   ExchangeBudget budget(64 << 20);
//   std::optional<ExchangeBudget::Ticket> t = budget.try_take(body.size());
//   if (!t) reply(TOO_MANY_DEVICE_CALLS);   // never waits: the caller answers at once
//   ...the call holds `t` until it ends
//
// Each call is charged its request body and a fixed share for what a waiting call holds besides
// (its task, its wait for the reply, its records). Thread-safe; the budget must outlive its
// tickets (share it by pointer).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnwick::api {

// The answer to a device call past the budget.
inline constexpr std::string_view TOO_MANY_DEVICE_CALLS = "Too many requests waiting on devices";

class ExchangeBudget {
 public:
  // What one call holds besides its body.
  static constexpr std::size_t CALL_BYTES = 4096;
  // 16,384 small calls, or 64 at the largest body a socket API frame carries.
  static constexpr std::size_t DEFAULT_BYTES = std::size_t{64} << 20;

  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        give_back();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = o.bytes_;
      }
      return *this;
    }
    ~Ticket() { give_back(); }

   private:
    friend class ExchangeBudget;
    Ticket(ExchangeBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void give_back() noexcept {
      if (budget_) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
      budget_ = nullptr;
    }
    ExchangeBudget* budget_;
    std::size_t bytes_;
  };

  explicit ExchangeBudget(std::size_t max_bytes = DEFAULT_BYTES) : max_(max_bytes) {}
  ExchangeBudget(const ExchangeBudget&) = delete;
  ExchangeBudget& operator=(const ExchangeBudget&) = delete;

  std::optional<Ticket> try_take(std::size_t body_bytes) {
    const std::size_t bytes = body_bytes + CALL_BYTES;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > max_ - std::min(used, max_)) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return Ticket(this, bytes);
  }

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace tarnwick::api
