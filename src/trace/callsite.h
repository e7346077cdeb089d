#pragma once

#include <atomic>
#include <cstdint>

#include "trace/metadata.h"

namespace trace {

// One bit per layer of the installed subscriber, in the order the layers were added.
using LayerMask = uint32_t;

class Callsite;

namespace detail {

// The most verbose level that any layer of the installed subscriber may take; LEVEL_OFF before
// installation, so that no callsite does more than this one load.
inline constexpr uint8_t LEVEL_OFF = 5;
extern std::atomic<uint8_t> g_max_level;

inline bool level_passes(Level level) noexcept {
  return static_cast<uint8_t>(level) >= g_max_level.load(std::memory_order_relaxed);
}

uint32_t register_callsite(Callsite& callsite) noexcept;
void forget_interest() noexcept;

}  // namespace detail

// The per-callsite cache of which layers take it. Constant-initialised by the macros of trace.h;
// the subscriber's filters are asked once, at the callsite's first use after installation.
class Callsite {
 public:
  constexpr explicit Callsite(const Metadata& metadata) noexcept : metadata_(&metadata) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  const Metadata& metadata() const noexcept { return *metadata_; }

  // The layers that take this callsite; 0 when none does.
  LayerMask interest() noexcept {
    uint32_t state = state_.load(std::memory_order_relaxed);
    if (state == 0) [[unlikely]] {
      state = detail::register_callsite(*this);
    }
    return state >> 1;
  }

 private:
  friend uint32_t detail::register_callsite(Callsite&) noexcept;
  friend void detail::forget_interest() noexcept;

  const Metadata* metadata_;
  // 0 until registered, then (mask << 1) | 1.
  std::atomic<uint32_t> state_{0};
  Callsite* next_ = nullptr;
  bool listed_ = false;
};

}  // namespace trace
