#pragma once
// The device calls (proxy, publish) of one client, and how long they still wait on their devices
// once the client has gone.
//
//   auto calls = CallWatch::make(bounds.abandoned_call_wait);   // one per client, its transport's
//   {
//     CallWatch::Call call(*calls, pending.canceller());         // while a proxy waits
//     auto reply = co_await pending.send(request);
//     if (!reply && call.given_up()) ...;                        // its client went a while ago
//   }
//   calls->client_gone();                                         // the transport, when it goes
//
// A call whose client is there waits on its device without a time limit, however long the device
// takes. One whose client has gone would otherwise hold what it holds for as long as the device's
// connection lasts when the device never answers (a device drops a request it cannot take without
// a word): its task and its share of the server's device-call budget. So once the client has been
// gone `wait`, the calls that still wait are given up: a proxy's wait for its reply is cancelled
// (PendingReply::Canceller), and a publish's wait for room in the device's queue ends
// (given_up_signal). Each call then ends, giving its share back; what it recorded stays as it is.
//
// What the device may still do with a given-up proxy's sequence number, which is the client's own
// and goes to the device unchanged: if the request had gone out, answer it, at any time until its
// connection ends. So the number stays in use on that device until that reply comes, which is then
// dropped (neither recorded nor sent to anyone), or the connection ends, and a call under it
// meanwhile is refused ("Sequence number in use"): the device client holds it (PendingReply, at
// most HostContext::MAX_HELD_REPLIES per connection, the oldest let go past that). A request given
// up before it went out is never sent, and its number is free at once.
//
// - Costs nothing while the client is there but a short lock as a call starts and as it ends: the
//   wait is timed by one timer per gone client with calls left, not by a race per call. The timer
//   stops with the last of those calls (and starts again, for what is left of the wait, if another
//   comes), so a gone client whose calls have ended holds nothing but the watch itself.
// - Ordering: the wait runs from the first client_gone(); a call that starts later is given up
//   once the wait has passed, at once if it has.
// - Threads: any; nothing here waits. Lock order: the watch's mutex, then the device client's wait
//   map (a canceller's), the give-up signal's or the timer's; nothing else is taken under it.
// - Lifetime: a Call must not outlive its watch (the transport and the handler share it); the watch
//   keeps itself alive while its timer runs. The handler's share keeps it when the transport has
//   ended first: a transport that finds its client gone (a REST connection reset, or closed by the
//   server) tells client_gone() and ends at once, giving its place and socket back, while its calls
//   wait on under the watch; their answers then go nowhere.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/wait_queue.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::api {

// How long a device call whose client has gone still waits on its device.
inline constexpr std::chrono::milliseconds ABANDONED_CALL_WAIT{60'000};

class CallWatch : public std::enable_shared_from_this<CallWatch> {
 public:
  using Canceller = velloc_rpc::host_client::PendingReply::Canceller;

  static std::shared_ptr<CallWatch> make(std::chrono::milliseconds wait);
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  ~CallWatch();

  // One call while it waits on its device.
  class Call {
   public:
    // A publish: its wait for room ends with given_up_signal().
    explicit Call(CallWatch& watch);
    // A proxy: its wait for the reply (and for room) is cancelled.
    Call(CallWatch& watch, Canceller canceller);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    // The call was given up: what ended its wait was the give-up, not the device.
    bool given_up() const { return given_up_.load(std::memory_order_acquire); }

   private:
    friend class CallWatch;
    CallWatch& watch_;
    std::optional<Canceller> canceller_;
    std::atomic<bool> given_up_{false};
    Call* prev_ = nullptr;  // the watch's list, under its mutex
    Call* next_ = nullptr;
  };

  // The client has gone; later calls change nothing.
  void client_gone();
  // Watches alive in the process: what clients that come and go leave behind.
  static std::size_t live();
  // Closed as the calls are given up.
  rt::WaitQueue& given_up_signal() { return given_up_signal_; }

 private:
  struct Timer;
  explicit CallWatch(std::chrono::milliseconds wait);

  void enrol(Call& call);
  void leave(Call& call);
  // Starts the timer, unless it runs or there is nothing to give up. Under mutex_.
  void time_locked();
  void give_up();
  void give_up_locked(Call& call);

  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  bool gone_ = false;                               // under mutex_
  std::chrono::steady_clock::time_point deadline_;  // under mutex_, once gone_
  bool timing_ = false;                             // under mutex_
  bool given_up_ = false;                           // under mutex_
  Call* calls_ = nullptr;                           // under mutex_
  std::unique_ptr<Timer> timer_;                    // under mutex_, made when first needed
  rt::WaitQueue given_up_signal_;
};

}  // namespace tarnwick::api
