#pragma once
// redis-server beside the socket API, on a loopback port nobody else listens on, without
// persistence. The benchmark measures it only once it has seen, on that port, the very process it
// started (redis reports its process id), so another redis that holds a port is never measured.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace tarnsock_bench {

class RedisPeer {
 public:
  // Starts redis-server and waits (at most 5 s a try, three tries on fresh ports) until it answers
  // on its port; the error says why it did not.
  static std::expected<RedisPeer, std::string> start();

  RedisPeer(RedisPeer&& other) noexcept;
  RedisPeer& operator=(RedisPeer&&) = delete;
  RedisPeer(const RedisPeer&) = delete;
  // Ends the server and waits for its end.
  ~RedisPeer();

  std::uint16_t port() const { return port_; }

 private:
  RedisPeer(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnsock_bench
