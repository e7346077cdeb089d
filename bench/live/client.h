#pragma once
// Loopback clients with one deadline for everything they do (connect, TLS handshake, writes,
// reads), plain or TLS, for the benchmarks that drive the real service. A server that stalls
// costs the caller no more than the time it allowed, whatever the kernel would wait.
//
//   auto tls = tls_client_context(data_dir / "ca-cert.pem");   // or nullptr for plain
//   bool ok = ping_once(port, tls.get(), Clock::now() + 5s);
//   HttpReply r = http_exchange(port, tls.get(), http_get(port, "/api/devices"), deadline);

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/api/tarnsock/client_testing.h"

namespace live {

using Clock = std::chrono::steady_clock;

// Trusts only the CA in `ca_pem` and checks that the server's certificate names 127.0.0.1.
std::shared_ptr<SSL_CTX> tls_client_context(const std::filesystem::path& ca_pem);

class Conn {
 public:
  // A connection to 127.0.0.1:port, through the TLS handshake when `tls` is given, made before
  // `deadline`; nothing when it was refused, failed or took too long.
  static std::unique_ptr<Conn> open(std::uint16_t port, SSL_CTX* tls, Clock::time_point deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A connection kept for many requests gives each its own time.
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  bool write(std::string_view bytes);
  // Appends the next bytes that come, `most` at most; false at the end of the stream, on error or
  // at the deadline.
  bool read_some(std::string& into, std::size_t most = 65536);
  // Reads and drops whatever has come, without waiting; false once the stream has ended.
  bool drain();
  // The socket, for a caller that waits on many connections at once.
  int fd() const { return fd_; }

 private:
  Conn(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  // Waits for the socket to become readable or writable; false at the deadline.
  bool wait(short events) const;
  // After an OpenSSL call returned `ret`: waits for what it asked for; false when it failed.
  bool wait_tls(int ret) const;

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  Clock::time_point deadline_;
};

// The socket API frame of one request: velloc-rpc header and body, COBS, 0x00.
template <class Endpoint>
std::string sdk_frame(std::uint32_t seq, const typename Endpoint::Request& request) {
  std::vector<std::uint8_t> body;
  velloc::ser::serialize_into(body, request);
  const auto frame = tarnwick::api::tarnsock::testing::request_frame(
      {velloc_rpc::header::VarKey(Endpoint::REQ_KEY), velloc_rpc::header::SeqNum::seq4(seq)}, body);
  return {frame.begin(), frame.end()};
}

// Takes the first whole frame off `buffer`: its header and body, or nothing when no whole frame
// has come. A frame that does not decode is dropped and comes back with the default header.
std::optional<tarnwick::api::tarnsock::testing::Reply> take_sdk_frame(std::string& buffer);

// A new connection to the socket API, one velloc-rpc/ping frame, and its reply; true when the
// reply came before the deadline.
bool ping_once(std::uint16_t port, SSL_CTX* tls, Clock::time_point deadline);

// The request text of a GET that names the listener in Host, as the REST API requires of
// insecure listeners; `extra` lines (each ending in CRLF) go after Host.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& extra = "",
                     bool close = true);

struct HttpReply {
  unsigned status = 0;  // 0: no whole reply before the deadline
  std::string body;
};

// A new connection, `request` sent, and the reply read: its head, and its body by content-length
// (a 101 has none).
HttpReply http_exchange(std::uint16_t port, SSL_CTX* tls, const std::string& request,
                        Clock::time_point deadline);

// The status of a reply whose head is complete in `bytes`, and where its body starts; nothing
// while the head is incomplete.
struct Head {
  unsigned status = 0;
  std::size_t body_at = 0;
  std::size_t content_length = 0;
};
std::optional<Head> parse_head(std::string_view bytes);

}  // namespace live
