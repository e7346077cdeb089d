#include "crowd.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "live/client.h"

namespace hostile {

using namespace live;

namespace {

using namespace std::chrono_literals;

enum class Phase { Connecting, Opening, Head, Held };

struct Link {
  Phase phase = Phase::Connecting;
  std::string unsent;
  std::string head;
};

}  // namespace

std::string describe(const CrowdCounts& c) {
  std::string note = fmt::format("{} opened", c.opened);
  if (c.failed > 0) note += fmt::format(", {} attempts failed", c.failed);
  if (c.closed_by_server > 0) {
    note += fmt::format(", {} closed by the server (first after {:.1f} s)", c.closed_by_server,
                        c.first_close_s);
  }
  return note + fmt::format(", {} held at the end", c.held_at_end);
}

Crowd::Crowd(CrowdPlan plan) : plan_(std::move(plan)), watcher_([this] { run(); }) {}

void Crowd::close() {
  stopping_ = true;
  if (watcher_.joinable()) watcher_.join();
}

void Crowd::run() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, Link> links;
  const auto started = Clock::now();
  int to_open = plan_.count;
  int retry_later = 0;  // failed attempts, tried again on the next tick
  auto next_tick = started;
  auto next_keepalive = started + plan_.keepalive_every;

  const auto watch = [&](int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
  };
  const auto forget = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    links.erase(fd);
  };
  const auto failed = [&](int fd) {
    if (fd >= 0) forget(fd);
    ++counts_.failed;
    if (plan_.reopen) ++retry_later;
  };
  const auto closed_by_server = [&](int fd) {
    forget(fd);
    ++counts_.closed_by_server;
    if (counts_.first_close_s < 0) {
      counts_.first_close_s = std::chrono::duration<double>(Clock::now() - started).count();
    }
    if (plan_.reopen) ++to_open;
  };
  const auto open_one = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(-1);
    if (plan_.receive_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &plan_.receive_buffer, sizeof plan_.receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(plan_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return failed(-1);
    }
    links[fd] = Link{Phase::Connecting, plan_.opening, ""};
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  // Sends what is left of the opening; then waits for the reply head, or only for the end.
  const auto send_opening = [&](int fd, Link& link) {
    while (!link.unsent.empty()) {
      const ssize_t n = ::send(fd, link.unsent.data(), link.unsent.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      link.unsent.erase(0, static_cast<std::size_t>(n));
    }
    if (!link.unsent.empty()) return watch(fd, EPOLLOUT | EPOLLIN | EPOLLRDHUP);
    link.phase = plan_.stop_reading_after_head ? Phase::Head : Phase::Held;
    watch(fd, EPOLLIN | EPOLLRDHUP);
  };
  const auto on_event = [&](int fd, std::uint32_t events) {
    Link& link = links[fd];
    char chunk[65536];
    switch (link.phase) {
      case Phase::Connecting: {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) return failed(fd);
        ++counts_.opened;
        link.phase = Phase::Opening;
        return send_opening(fd, link);
      }
      case Phase::Opening:
        if (events & (EPOLLERR | EPOLLHUP)) return closed_by_server(fd);
        return send_opening(fd, link);
      case Phase::Head: {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return closed_by_server(fd);
        if (n > 0) link.head.append(chunk, static_cast<std::size_t>(n));
        const auto head = parse_head(link.head);
        if (!head) return;
        ++(head->status == 101 ? counts_.switched : counts_.other_heads);
        link.phase = Phase::Held;
        return watch(fd, EPOLLRDHUP);
      }
      case Phase::Held:
        if (plan_.stop_reading_after_head) return closed_by_server(fd);
        for (;;) {
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN)) return closed_by_server(fd);
          if (n < 0) return;
        }
    }
  };

  epoll_event events[1024];
  while (!stopping_) {
    for (; to_open > 0; --to_open) open_one();
    const int n = ::epoll_wait(ep, events, 1024, 50);
    for (int i = 0; i < n; ++i) on_event(events[i].data.fd, events[i].events);
    const auto now = Clock::now();
    if (now >= next_tick) {
      to_open += retry_later;
      retry_later = 0;
      next_tick = now + 50ms;
    }
    if (!plan_.keepalive.empty() && now >= next_keepalive) {
      for (auto& [fd, link] : links) {
        if (link.phase == Phase::Held) {
          ::send(fd, plan_.keepalive.data(), plan_.keepalive.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      next_keepalive = now + plan_.keepalive_every;
    }
  }
  counts_.held_at_end = static_cast<int>(links.size());
  for (const auto& [fd, link] : links) ::close(fd);
  ::close(ep);
}

}  // namespace hostile
