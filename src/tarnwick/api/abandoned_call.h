#pragma once
// A device call (proxy, publish) whose client has gone: how long it still waits on its device
// before it gives up.
//
//   GiveUp give_up{params.client_gone, ctx.abandoned_call_wait};
//   std::optional<R> r = co_await unless_given_up(client.publish_raw(frame), std::move(give_up));
//   if (!r) ...;   // given up: the client went, and the call still waited `wait` later
//
// A call whose client is there waits on its device without a time limit, however long the device
// takes. One whose client has gone would otherwise hold what it holds for as long as the device's
// connection lasts when the device never answers (a device drops a request it cannot take without
// a word): its sequence number on that device, and its share of the server's device-call budget.
// So it waits `wait` more from the moment its client went, and then its wait on the device is
// cancelled: the wait for its reply is withdrawn (the number is free again) and the call ends,
// giving its share back. What it recorded stays as it is; nothing is recorded for the reply it
// did not get.
//
// - Ordering: the call is started first; one that completes at once never starts the watch on its
//   client. A call that completes in the same instant as the give-up may be dropped (rt::race).
// - Cancellation: cancelling unless_given_up cancels the call and the watch.
// - Misuse: a client_gone whose awaitable outlives what it watches. An empty client_gone never
//   gives up (where the caller cannot tell, e.g. a handler called by a test).

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "rt/awaitable.h"
#include "rt/race.h"
#include "rt/sleep.h"

namespace tarnwick::api {

// How long a device call whose client has gone still waits on its device.
inline constexpr std::chrono::milliseconds ABANDONED_CALL_WAIT{60'000};

// Completes once the client of a request has gone (its connection closed, or the transport's
// equivalent); never while the client is there.
using ClientGone = std::function<rt::awaitable<void>()>;

struct GiveUp {
  ClientGone client_gone;
  std::chrono::milliseconds wait = ABANDONED_CALL_WAIT;
};

// Completes `give_up.wait` after the client has gone.
inline rt::awaitable<void> given_up(GiveUp give_up) {
  co_await give_up.client_gone();
  co_await rt::sleep(give_up.wait);
}

// The call's result, or nothing when it was given up first.
template <class T>
rt::awaitable<std::optional<T>> unless_given_up(rt::awaitable<T> call, GiveUp give_up) {
  if (!give_up.client_gone) co_return co_await std::move(call);
  auto r = co_await rt::race(std::move(call), given_up(std::move(give_up)));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace tarnwick::api
