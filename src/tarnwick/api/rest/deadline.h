#pragma once
// A time limit on waiting for the peer: armed before a read or write, it closes the connection's
// socket if it runs out first, which ends the wait with an error.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace tarnwick::api::rest {

class Deadline {
 public:
  Deadline(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit)
      : timer_(socket.get_executor()), socket_(&socket), limit_(limit) {}
  ~Deadline() { *alive_ = false; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm() {
    timer_.expires_after(limit_);
    timer_.async_wait([socket = socket_, alive = alive_](boost::system::error_code ec) {
      if (ec || !*alive) return;
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  // False when the limit had run out (the socket is closed or about to be).
  bool disarm() { return timer_.cancel() != 0; }
  // For a socket about to go while this outlives it: a limit that ran out meanwhile closes nothing.
  void forget() {
    *alive_ = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket* socket_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnwick::api::rest
