#include "live/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "icd/tarnsock.h"
#include "tarnwick/api/tarnsock/cobs.h"

namespace live {

namespace tsi = tarnwick_api_icd::tarnsock;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarHeader;
using velloc_rpc::header::VarKey;

std::shared_ptr<SSL_CTX> tls_client_context(const std::filesystem::path& ca_pem) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_pem.c_str(), nullptr) != 1) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

std::unique_ptr<Conn> Conn::open(std::uint16_t port, SSL_CTX* tls, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::unique_ptr<Conn> c(new Conn(fd, deadline));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !c->wait(POLLOUT)) return nullptr;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return nullptr;
  }
  if (tls == nullptr) return c;
  c->ssl_ = SSL_new(tls);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), "127.0.0.1");
  SSL_set_fd(c->ssl_, fd);
  for (;;) {
    const int ret = SSL_connect(c->ssl_);
    if (ret == 1) return c;
    if (!c->wait_tls(ret)) return nullptr;
  }
}

Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ERR_clear_error();
  ::close(fd_);
}

bool Conn::wait(short events) const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, events, 0};
  return ::poll(&p, 1, static_cast<int>(left)) == 1;
}

bool Conn::wait_tls(int ret) const {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return wait(POLLIN);
    case SSL_ERROR_WANT_WRITE:
      return wait(POLLOUT);
    default:
      return false;
  }
}

bool Conn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ssl_ != nullptr) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (!wait_tls(n)) {
        return false;
      }
      continue;
    }
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN) {
      return false;
    } else if (!wait(POLLOUT)) {
      return false;
    }
  }
  return true;
}

bool Conn::read_some(std::string& into, std::size_t most) {
  char chunk[65536];
  const std::size_t want = std::min(most, sizeof chunk);
  for (;;) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, chunk, static_cast<int>(want));
      if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (!wait_tls(n)) return false;
      continue;
    }
    const ssize_t n = ::recv(fd_, chunk, want, 0);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || errno != EAGAIN || !wait(POLLIN)) return false;
  }
}

bool Conn::drain() {
  char chunk[65536];
  for (;;) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) continue;
      const int e = SSL_get_error(ssl_, n);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) continue;
    return n < 0 && errno == EAGAIN;
  }
}

std::optional<tarnwick::api::tarnsock::testing::Reply> take_sdk_frame(std::string& buffer) {
  const std::size_t end = buffer.find('\0');
  if (end == std::string::npos) return std::nullopt;
  const auto raw = tarnwick::api::tarnsock::cobs::decode(
      {reinterpret_cast<const std::uint8_t*>(buffer.data()), end});
  buffer.erase(0, end + 1);
  tarnwick::api::tarnsock::testing::Reply reply;
  if (!raw) return reply;
  if (auto parsed = VarHeader::take_from_slice(*raw)) {
    reply.header = parsed->first;
    reply.body.assign(parsed->second.begin(), parsed->second.end());
  }
  return reply;
}

bool ping_once(std::uint16_t port, SSL_CTX* tls, Clock::time_point deadline) {
  auto c = Conn::open(port, tls, deadline);
  if (!c || !c->write(sdk_frame<tsi::PingEndpoint>(1, 7))) return false;
  std::string got;
  for (;;) {
    if (const auto reply = take_sdk_frame(got)) {
      return reply->header.key == VarKey(tsi::PingEndpoint::RESP_KEY);
    }
    if (!c->read_some(got)) return false;
  }
}

std::string http_get(std::uint16_t port, const std::string& target, const std::string& extra,
                     bool close) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

std::optional<Head> parse_head(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Head head;
  head.body_at = end + 4;
  const std::size_t space = bytes.find(' ');
  if (space < end) head.status = static_cast<unsigned>(std::atoi(bytes.data() + space + 1));
  constexpr std::string_view LENGTH = "\r\ncontent-length:";
  for (std::size_t at = bytes.find("\r\n"); at < end; at = bytes.find("\r\n", at + 2)) {
    if (strncasecmp(bytes.data() + at, LENGTH.data(), LENGTH.size()) == 0) {
      head.content_length = std::strtoull(bytes.data() + at + LENGTH.size(), nullptr, 10);
    }
  }
  return head;
}

HttpReply http_exchange(std::uint16_t port, SSL_CTX* tls, const std::string& request,
                        Clock::time_point deadline) {
  auto c = Conn::open(port, tls, deadline);
  if (!c || !c->write(request)) return {};
  std::string got;
  for (;;) {
    if (const auto head = parse_head(got)) {
      if (head->status == 101 || got.size() >= head->body_at + head->content_length) {
        return {head->status, got.substr(head->body_at, head->content_length)};
      }
    }
    if (!c->read_some(got)) return {};
  }
}

}  // namespace live
