#pragma once
// A bound on the connections a server holds open at once, shared by the API servers (and by the
// REST server's websocket streams, each a connection of its own).
//
//   ConnectionPlace place(open, bounds.max_connections);
//   if (!place.taken()) return;   // the socket closes as it goes
//   ...the connection keeps `place` for as long as it holds its socket
//
// - The count is of places asked for: one that is refused gives its count back when it goes,
//   like a taken one, so the count is exact whenever no place is being made or dropped.
// - Safe from any thread; a place moves with its connection.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace tarnwick::api {

class ConnectionPlace {
 public:
  using Count = std::atomic<std::size_t>;

  ConnectionPlace(std::shared_ptr<Count> open, std::size_t max)
      : open_(std::move(open)), taken_(open_->fetch_add(1) < max) {}
  ConnectionPlace(ConnectionPlace&& o) noexcept
      : open_(std::move(o.open_)), taken_(std::exchange(o.taken_, false)) {}
  ConnectionPlace& operator=(ConnectionPlace&&) = delete;
  ~ConnectionPlace() {
    if (open_) open_->fetch_sub(1);
  }

  bool taken() const { return taken_; }

 private:
  std::shared_ptr<Count> open_;
  bool taken_;
};

}  // namespace tarnwick::api
