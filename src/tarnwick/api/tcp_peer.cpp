#include "tarnwick/api/tcp_peer.h"

// The kernel's own header, for the count of acknowledged bytes that the C library's tcp_info
// lacks. It clashes with the C library's <netinet/tcp.h> (which Asio includes), so this file
// includes neither Asio nor that header, and is compiled outside the batches.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

namespace tarnwick::api {
namespace {

void set_tcp_int(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

// Keepalive counts whole seconds, one at least.
int whole_seconds(std::chrono::milliseconds d) {
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(d.count() / 1000, 1));
}

// The connection's record from the kernel, when it fills `field` (an older kernel fills less).
template <auto field>
std::optional<tcp_info> info_through(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  const auto end = static_cast<socklen_t>(reinterpret_cast<const char*>(&(info.*field) + 1) -
                                          reinterpret_cast<const char*>(&info));
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < end) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

void probe_while_quiet(int fd, std::chrono::milliseconds limit) {
  const std::chrono::milliseconds idle = limit / 2;
  set_tcp_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_tcp_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(idle));
  set_tcp_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, whole_seconds((limit - idle) / KEEPALIVE_PROBES));
  set_tcp_int(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES);
}

void bound_unsent(int fd, std::uint32_t bytes) {
  set_tcp_int(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, static_cast<int>(bytes));
}

std::optional<std::uint64_t> bytes_taken(int fd) {
  const std::optional<tcp_info> info = info_through<&tcp_info::tcpi_bytes_acked>(fd);
  if (!info) return std::nullopt;
  return info->tcpi_bytes_acked;
}

std::optional<std::chrono::milliseconds> since_last_ack(int fd) {
  const std::optional<tcp_info> info = info_through<&tcp_info::tcpi_last_ack_recv>(fd);
  if (!info) return std::nullopt;
  return std::chrono::milliseconds(info->tcpi_last_ack_recv);
}

std::optional<std::uint64_t> bytes_waiting(int fd) {
  // Written and not yet acknowledged, whether sent or not (TIOCOUTQ is SIOCOUTQ for TCP).
  int waiting = 0;
  if (::ioctl(fd, TIOCOUTQ, &waiting) != 0 || waiting < 0) return std::nullopt;
  return static_cast<std::uint64_t>(waiting);
}

}  // namespace tarnwick::api
