#pragma once
// The state that every handle of one client shares with its receive worker: the requests that wait
// for replies, the key width the device answers in, and the sequence counter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "rt/wait_map.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/host_client/rpc_frame.h"

namespace velloc_rpc::host_client {

// What a pending request waits for: its reply header and its error-reply header, which must have
// the same sequence number. A delivered frame is looked up with `err` empty.
struct PendingKey {
  header::VarHeader resp;
  std::optional<header::VarHeader> err;
};

// Two keys clash when any header of one equals any header of the other (header equality folds
// keys, so this is not transitive: pending requests live in an ordered list, searched in order).
// Both headers of a key share its sequence number, so keys of different numbers never clash: that
// is looked at first, as most of a wake's walk past other requests ends there.
struct PendingKeyEq {
  bool operator()(const PendingKey& a, const PendingKey& b) const {
    if (!(a.resp.seq_no == b.resp.seq_no)) return false;
    if (a.resp == b.resp || (a.err && *a.err == b.resp)) return true;
    return b.err && (a.resp == *b.err || (a.err && *a.err == *b.err));
  }
};

enum class WakeOutcome { Woken, NotWoken, Closed };

struct HostContext {
  explicit HostContext(std::chrono::nanoseconds timeout) : subscriber_timeout(timeout) {}

  // Hands a received frame to the first request waiting for an equal header. Never waits. The
  // frame is moved from only when a request takes it.
  WakeOutcome process_did_wake(RpcFrame&& frame);

  rt::WaitMap<PendingKey, RpcFrame, PendingKeyEq> wait_map;
  // Given at construction and kept; nothing reads it.
  const std::chrono::nanoseconds subscriber_timeout;
  // The width in which keys are sent; follows the width of the device's replies. Read once at
  // the start of a request, written once per reply of another width.
  std::atomic<header::VarKeyKind> key_width{header::VarKeyKind::Key8};
  // Next sequence number of a typed request; wraps from 4294967295 to 0.
  std::atomic<std::uint32_t> seq_counter{0};
};

inline WakeOutcome HostContext::process_did_wake(RpcFrame&& frame) {
  const PendingKey key{frame.header, std::nullopt};
  switch (wait_map.wake(key, std::move(frame))) {
    case decltype(wait_map)::WakeResult::Woken:
      return WakeOutcome::Woken;
    case decltype(wait_map)::WakeResult::NotWoken:
      return WakeOutcome::NotWoken;
    case decltype(wait_map)::WakeResult::Closed:
      break;
  }
  return WakeOutcome::Closed;
}

}  // namespace velloc_rpc::host_client
