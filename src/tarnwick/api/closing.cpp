#include "tarnwick/api/closing.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/tuple_awaitable.h"
#include "tarnwick/stopper.h"

namespace tarnwick::api {
namespace {

// How often a wait for a client's departure looks for a report that came before it.
constexpr std::chrono::seconds BROKEN_LOOK_PERIOD{1};

// Reads and drops what has come; false once the client has closed or the connection has failed.
bool drop_received(int fd) {
  std::array<char, 16 * 1024> dropped;
  for (;;) {
    const ssize_t n = ::recv(fd, dropped.data(), dropped.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

rt::awaitable<void> drop_until_closed(Tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(Tcp::socket::wait_read, rt::tuple_awaitable);
    if (ec || !drop_received(socket.native_handle())) co_return;
  }
}

}  // namespace

std::shared_ptr<Linger> Linger::make(std::size_t connections, std::chrono::milliseconds limit) {
  const std::size_t max = std::max<std::size_t>(1, connections / LINGERING_SHARE);
  return std::shared_ptr<Linger>(new Linger(max, limit));
}

void Linger::close(Tcp::socket& socket) {
  if (!socket.is_open()) return;
  boost::system::error_code ec;
  if (lingering_.fetch_add(1, std::memory_order_relaxed) >= max_) {
    lingering_.fetch_sub(1, std::memory_order_relaxed);
    socket.close(ec);
    return;
  }
  // The descriptor moves to a socket of its own: the one given is left closed, whatever waits on
  // it ended, and nothing of its owner's can reach the lingering connection any more.
  Tcp::socket held(socket.get_executor());
  const Tcp::endpoint local = socket.local_endpoint(ec);
  if (!ec) {
    const int fd = socket.release(ec);
    if (!ec) {
      held.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (ec) {
    lingering_.fetch_sub(1, std::memory_order_relaxed);
    socket.close(ec);
    return;
  }
  ::shutdown(held.native_handle(), SHUT_WR);
  const std::chrono::milliseconds limit =
      stopper::Stopper().is_stopped() ? std::min(limit_, STOP_LINGER_LIMIT) : limit_;
  auto ex = held.get_executor();
  rt::spawn(ex, run(shared_from_this(), std::move(held), limit));
}

rt::awaitable<void> Linger::run(std::shared_ptr<Linger> self, Tcp::socket socket,
                                std::chrono::milliseconds limit) {
  co_await rt::race(drop_until_closed(socket), rt::sleep(limit));
  boost::system::error_code ignored;
  socket.close(ignored);
  self->lingering_.fetch_sub(1, std::memory_order_relaxed);
}

bool broken(Tcp::socket& socket) {
  if (!socket.is_open()) return true;
  pollfd p{socket.native_handle(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

rt::awaitable<void> until_gone(Tcp::socket& socket) {
  while (!broken(socket)) {
    auto r = co_await rt::race(socket.async_wait(Tcp::socket::wait_error, rt::tuple_awaitable),
                               rt::sleep(BROKEN_LOOK_PERIOD));
    if (r.index() == 0) co_return;
  }
}

}  // namespace tarnwick::api
