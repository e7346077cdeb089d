#pragma once
// Sockets of tests that run a server in their own process: a client whose unread bytes soon fill
// its connection, and the server's end of a client's connection.
//
//   shrink_window(fd);                  // before connect
//   int server_end = accepted_end(fd);  // after connect: the socket the server accepted, or -1
//   shrink_send_buffer(server_end);

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace testkit {

// For a socket not yet connected: what it leaves unread fills the connection after a few tens of
// kilobytes. Its receive buffer and segment size are made small (the sender's send buffer is sized
// by the segment size: megabytes for loopback's 64 KiB segments).
inline void shrink_window(int fd) {
  const int rcvbuf = 4096;
  const int mss = 536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
}

// For the server's end of a connection (accepted_end): what it sends waits on the client once a few
// tens of kilobytes are unread, however large the kernel would have grown its send buffer.
inline void shrink_send_buffer(int fd) {
  const int sndbuf = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

// The descriptor of this process's other end of the IPv4 connection `client_fd`: the socket that a
// server in this process accepted. -1 when none has been accepted within 5 s.
inline int accepted_end(int client_fd) {
  sockaddr_in here{}, there{};
  socklen_t size = sizeof here;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&here), &size) != 0) return -1;
  size = sizeof there;
  if (::getpeername(client_fd, reinterpret_cast<sockaddr*>(&there), &size) != 0) return -1;
  const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::stoi(entry.path().filename().string());
      struct stat st {};
      if (fd == client_fd || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      sockaddr_in local{}, peer{};
      socklen_t n = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 ||
          local.sin_family != AF_INET) {
        continue;
      }
      n = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;
      if (same(local, there) && same(peer, here)) return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

}  // namespace testkit
