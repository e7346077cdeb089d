#pragma once
// How the API servers end a connection so that what they wrote still reaches a live client, and
// how they find out that a client which has ended its sending side has gone.
//
//   auto linger = Linger::make(bounds.max_connections, bounds.linger);  // one per server
//   say_goodbye(stream, last);               // the last words first (goodbye.h)
//   linger->close(socket);                   // in place of socket.close()
//
//   co_await until_gone(socket);             // a client that half-closed: it has gone
//
// Why linger: a socket closed while bytes of its client wait unread in it, or that gets bytes
// after its close, is answered with a reset, and the reset makes the client's kernel throw away
// what it has not yet read: a client that sends a PING, a WINDOW_UPDATE or its next request while
// it reads the last replies would lose them. So the server's write side is shut (the end of stream
// follows what the kernel still holds for the client), and what the client sends is read and
// dropped until the client closes or the limit passes; only then is the socket closed.
//
// - Linger::close takes the descriptor out of `socket`, which is left closed: its waits end with
//   operation_aborted and later operations on it fail, as after socket.close(). The lingering runs
//   as a task of its own on the socket's executor. It is no live client: it holds no place in the
//   server's connection budget, only its descriptor, and it ends by itself within the limit, or
//   within STOP_LINGER_LIMIT when it begins after the stop signal has closed (nothing of the stop
//   waits for it: what the kernel still holds goes out after the process has ended too, unless the
//   client sends more).
// - A server's sockets linger at most a quarter as many at once as it holds connections
//   (LINGERING_SHARE): they hold descriptors beyond its connections' share of the table. Past
//   that, a socket is closed at once.
// - A socket already closed is left alone. Called on the socket's executor; thread-safe otherwise.
// - until_gone completes once the kernel reports the connection broken (a reset: what is written
//   to a client that has closed its socket is answered so; or keepalive probes unanswered), or
//   reports anything else on it; a report that came before the wait is looked for before each wait
//   and every second. Cancellable.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "rt/awaitable.h"
#include "tarnwick/api/listener.h"

namespace tarnwick::api {

// How long a connection the server ends is read and dropped at most, for its client to close first.
inline constexpr std::chrono::milliseconds LINGER_LIMIT{2'000};
// The same, for a connection ended once the service is stopping.
inline constexpr std::chrono::milliseconds STOP_LINGER_LIMIT{500};
// A server leaves at most one socket lingering for this many connections it may hold.
inline constexpr std::size_t LINGERING_SHARE = 4;

class Linger : public std::enable_shared_from_this<Linger> {
 public:
  // For a server that holds `connections` connections at once.
  static std::shared_ptr<Linger> make(std::size_t connections,
                                      std::chrono::milliseconds limit = LINGER_LIMIT);

  void close(Tcp::socket& socket);

  // Sockets lingering now.
  std::size_t lingering() const { return lingering_.load(std::memory_order_relaxed); }

 private:
  Linger(std::size_t max, std::chrono::milliseconds limit) : max_(max), limit_(limit) {}
  static rt::awaitable<void> run(std::shared_ptr<Linger> self, Tcp::socket socket,
                                 std::chrono::milliseconds limit);

  const std::size_t max_;
  const std::chrono::milliseconds limit_;
  std::atomic<std::size_t> lingering_{0};
};

// The kernel has found the connection broken (or the socket is closed).
bool broken(Tcp::socket& socket);
rt::awaitable<void> until_gone(Tcp::socket& socket);

}  // namespace tarnwick::api
