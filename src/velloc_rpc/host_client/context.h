#pragma once
// The state that every handle of one client shares with its receive worker: the requests that wait
// for replies (and the headers of those whose callers stopped waiting), the key width the device
// answers in, and the sequence counter.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Woken: a request took the frame. Dropped: the frame answers a request whose caller stopped
// waiting after it was sent; nobody gets it.
enum class WakeOutcome { Woken, NotWoken, Dropped, Closed };

using PendingMap = rt::WaitMap<PendingKey, RpcFrame, PendingKeyEq>;

struct HostContext {
  // How many reply headers a connection keeps in use for requests that were sent and whose callers
  // have stopped waiting (given up, cancelled, timed out), the reply not yet come.
  //
  // The device may still answer such a request, under its header, at any time until its connection
  // ends: the header is held until then, so the late reply is dropped, never taken for the reply to
  // a later request under the same number (a request under it meanwhile is refused, SeqNoInUse).
  // A device that never answers would leave its headers held for the life of its connection: past
  // this many, the header held longest is let go, and a reply to it that comes after a new request
  // under the same header has left would be taken for that request's. Each costs about 200 bytes.
  static constexpr std::size_t MAX_HELD_REPLIES = 1024;

  explicit HostContext(std::chrono::nanoseconds timeout) : subscriber_timeout(timeout) {}

  // Hands a received frame to the first request, sent, waiting for an equal header. Never waits.
  // The frame is moved from only when a request takes it.
  WakeOutcome process_did_wake(RpcFrame&& frame);

  // A request's wait is registered before it is sent and armed as the send worker takes its frame
  // (OutgoingFrame), so a reply that comes before cannot complete it.
  PendingMap wait_map{MAX_HELD_REPLIES};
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
    case decltype(wait_map)::WakeResult::Dropped:
      return WakeOutcome::Dropped;
    case decltype(wait_map)::WakeResult::Closed:
      break;
  }
  return WakeOutcome::Closed;
}

// A frame on the outgoing queue. A request's carries the trigger of its reply's wait: the send
// worker arms it as it takes the frame, and sends nothing when the request was given up before
// (its wait cancelled or withdrawn), since nobody waits for its reply and its number is free.
struct OutgoingFrame {
  RpcFrame frame;
  std::optional<PendingMap::Registration::Trigger> reply;
  std::shared_ptr<HostContext> ctx;  // holds the wait map for `reply`

  // Whether the frame is still to be sent; a request's reply may come from now on.
  bool take() const { return !reply || reply->arm(); }
};

}  // namespace velloc_rpc::host_client
