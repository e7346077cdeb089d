#pragma once
// The connections one server holds open at once, counted from accept (a TLS handshake holds its
// place too), and how a newcomer gets in when every place is taken: the connection that has been
// idle longest gives its place up, and only when none is idle is the newcomer refused.
//
//   auto budget = ConnectionBudget::make(256, events);
//   std::optional<ConnectionBudget::Place> place = budget->admit(peer, fd);   // in the accept loop
//   if (!place) return;                  // refused, and reported: the socket closes as it goes
//   place->on_evict([weak, ex] { asio::post(ex, [weak] { ...close the socket... }); });
//   ConnectionBudget::Busy busy = place->busy();   // a request in flight: not idle meanwhile
//   budget->close_stalled(limit);        // now and then: clients that take nothing are cut
//
// - Idle: no Busy of the place is alive (no request in flight, no stream, no partial frame).
//   The idle time counts from the end of the last Busy, or from accept. Finding the connection
//   idle longest takes constant time: a connection moves between the idle and the busy list when
//   its first Busy comes or its last goes. What holds a Busy is the server's to say: a REST
//   HTTP/1.1 connection whose client has ended its sending side holds none while its device call
//   waits (the client may have closed its socket: nothing tells until the reply is written), and
//   takes one again to write the reply; an evicted one loses the reply (rest/session.h).
// - An evicted connection's place goes to the newcomer at once. Its close function runs once, on
//   the thread of the admit that chose it, with no lock held: it only posts the close to the
//   connection's own executor. A close function given after the eviction runs at once.
// - Retiring (retire_all) closes every connection holding a place now, each once it is idle: at
//   once if it is, else when its last Busy goes (or when its close function is given, if it is
//   idle then). A retired connection keeps its place until its socket goes; newcomers are not
//   retired.
// - Stalled: data waits for the client (the kernel holds bytes it has not acknowledged) and the
//   count of bytes it has acknowledged has not moved for the limit (tcp_peer.h), as seen by
//   close_stalled, which reads both counts of every connection holding a place (busy or idle) and
//   closes each stalled one through its close function, once; it is meant to be called every tenth
//   of the limit, so a stalled client is cut between the limit and a tenth more after its last
//   progress. A connection of which nothing waits is never stalled, however long it is quiet. The
//   descriptor given at admit is read while the place is held; one closed meanwhile (and perhaps
//   reused) is read as whatever it now is, which can close nothing but this connection's own,
//   already closed, socket. Calls of close_stalled must not overlap.
// - Refusals and evictions are reported through Events, at most one of each kind per second, with
//   the count of those left unreported since the last report.
// - Thread-safe. A Place moves with its connection and gives its place back when destroyed; a
//   Busy may outlive its Place, and the budget lives as long as either.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "tarnwick/api/report_limiter.h"

namespace tarnwick::api {

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
  struct Entry;

 public:
  using Endpoint = boost::asio::ip::tcp::endpoint;

  struct Events {
    void (*refused)(const Endpoint& peer, std::size_t unreported);
    void (*evicted)(const Endpoint& peer, std::chrono::milliseconds idle, std::size_t unreported);
  };

  // Keeps its connection from being idle while it lives.
  class Busy {
   public:
    Busy() = default;
    Busy(std::shared_ptr<ConnectionBudget> budget, std::shared_ptr<Entry> entry);
    Busy(Busy&& o) noexcept = default;
    Busy& operator=(Busy&& o) noexcept;
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() { release(); }

   private:
    void release() noexcept;
    std::shared_ptr<ConnectionBudget> budget_;
    std::shared_ptr<Entry> entry_;
  };

  class Place {
   public:
    Place(Place&& o) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // What closes the connection when it is evicted; replaces the one given before.
    void on_evict(std::function<void()> close) const;
    Busy busy() const { return Busy(budget_, entry_); }

   private:
    friend class ConnectionBudget;
    Place(std::shared_ptr<ConnectionBudget> budget, std::shared_ptr<Entry> entry)
        : budget_(std::move(budget)), entry_(std::move(entry)) {}

    std::shared_ptr<ConnectionBudget> budget_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<ConnectionBudget> make(std::size_t max, Events events);

  // A place for a connection just accepted from `peer`, whose socket's descriptor is `fd` (-1:
  // not looked at by close_stalled): a free one, or the place of the connection idle longest,
  // which is closed; none when every connection is busy.
  std::optional<Place> admit(const Endpoint& peer, int fd = -1);

  // Closes the connections whose clients have taken nothing of what waits for them for `limit`.
  void close_stalled(std::chrono::milliseconds limit);

  // Closes the connections holding a place now, each once it is idle.
  void retire_all();

  // Connections holding a place now, and of those the ones busy now.
  std::size_t open() const;
  std::size_t busy_count() const;
  // Connections evicted that have not ended yet: each still holds its socket.
  std::size_t closing() const { return closing_.load(std::memory_order_relaxed); }

 private:
  using List = std::list<std::shared_ptr<Entry>>;

  ConnectionBudget(std::size_t max, Events events) : max_(max), events_(events) {}
  void give_back(Entry& entry);
  // Puts the entry in the list its busy count says: among the busy ones, or last among the idle
  // ones (the idle list runs from the connection idle longest). Called after every change of the
  // count between none and some, so the last call sees the count that stands; then closes it if
  // it is retired and idle.
  void place_by_count(Entry& entry);
  // Runs the entry's close function, with no lock held; false when it has none yet.
  static bool close(Entry& entry);

  const std::size_t max_;
  const Events events_;
  std::atomic<std::size_t> closing_{0};
  mutable std::mutex mutex_;
  List idle_;                   // under mutex_
  List busy_;                   // under mutex_
  ReportLimiter refusals_{1};   // under mutex_
  ReportLimiter evictions_{1};  // under mutex_
};

}  // namespace tarnwick::api
