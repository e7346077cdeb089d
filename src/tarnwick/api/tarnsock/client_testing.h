#pragma once
// A blocking socket API client for tests and benchmarks, plain or TLS (OpenSSL, trusting only the
// CA it is given), with a time-out on every read. Not for production code.
//
//   TestClient c = TestClient::plain(port);
//   c.send<GetDevicesEndpoint>(SeqNum::seq1(7), velloc::Unit{});
//   auto reply = c.next();                         // header and body of the next frame
//   auto devices = c.call<GetDevicesEndpoint>({}); // send and decode the reply
//   auto slow = c.next(20s, {4096, 10ms});         // read 4 KiB at a time, 10 ms apart

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "icd/tarnsock.h"
#include "tarnwick/api/tarnsock/cobs.h"
#include "testkit/sockets.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_rpc/header.h"

namespace tarnwick::api::tarnsock::testing {

using Bytes = std::vector<std::uint8_t>;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarHeader;
using velloc_rpc::header::VarKey;

struct Reply {
  VarHeader header;
  Bytes body;
};

// The frame a client sends: header and body, COBS, 0x00.
inline Bytes request_frame(const VarHeader& header, std::span<const std::uint8_t> body) {
  Bytes raw = header.write_to_vec();
  raw.insert(raw.end(), body.begin(), body.end());
  Bytes frame;
  cobs::encode_frame(raw, frame);
  return frame;
}

// How a client reads: at most `chunk` bytes at a time, with `pause` after each read.
struct Pace {
  std::size_t chunk = 65536;
  std::chrono::milliseconds pause{0};
};

class TestClient {
 public:
  // What a TLS client saw of the server during its handshake.
  struct TlsSeen {
    int chain_length = 0;              // certificates the server sent
    bool client_cert_asked = false;    // the server asked for a client certificate
    std::string common_name;           // of the leaf
    std::vector<std::string> san_ips;  // IP entries of the leaf's subject alternative names
  };

  // With `small_window`, what the client leaves unread soon fills its connection
  // (testkit::shrink_window).
  static TestClient plain(std::uint16_t port, const char* ip = "127.0.0.1",
                          bool small_window = false) {
    return TestClient(connect_to(ip, port, small_window));
  }
  // Trusts only `ca_pem`, checks that the leaf is valid for `ip`. Throws when the handshake fails.
  static TestClient tls(std::uint16_t port, const std::string& ca_pem, const char* ip = "127.0.0.1",
                        bool small_window = false) {
    TestClient c(connect_to(ip, port, small_window));
    c.start_tls(ca_pem, ip);
    return c;
  }

  TestClient(TestClient&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        ctx_(std::exchange(o.ctx_, nullptr)),
        ssl_(std::exchange(o.ssl_, nullptr)),
        buffer_(std::move(o.buffer_)),
        seen_(std::move(o.seen_)),
        bare_delimiters_(o.bare_delimiters_) {
    if (ssl_ != nullptr) SSL_set_app_data(ssl_, &seen_);
  }
  TestClient& operator=(TestClient&&) = delete;
  ~TestClient() { close(); }

  void close() {
    if (ssl_ != nullptr) SSL_free(std::exchange(ssl_, nullptr));
    if (ctx_ != nullptr) SSL_CTX_free(std::exchange(ctx_, nullptr));
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Ends the sending side only (TLS: with close_notify); replies can still be read.
  void shutdown_write() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  int fd() const { return fd_; }
  const TlsSeen& tls_seen() const { return seen_; }
  // Under TLS, the server's close came with its close_notify (it did not cut the connection).
  bool told_of_close() const {
    return ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
  // Bare delimiters read so far: the server's looks at a client that ended its sending side.
  std::size_t bare_delimiters() const { return bare_delimiters_; }

  bool send_raw(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done,
                                                static_cast<int>(bytes.size() - done))
                                    : static_cast<int>(::send(fd_, bytes.data() + done,
                                                              bytes.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_frame(const VarHeader& header, std::span<const std::uint8_t> body) {
    return send_raw(request_frame(header, body));
  }
  template <class E>
  bool send(SeqNum seq, const typename E::Request& req) {
    Bytes body;
    velloc::ser::serialize_into(body, req);
    return send_frame(VarHeader{VarKey(E::REQ_KEY), seq}, body);
  }

  // The next whole frame, decoded; nothing when the connection ends or a read waits longer than
  // `limit`. Throws on a frame that is no valid COBS or has no header.
  std::optional<Reply> next(std::chrono::milliseconds limit = std::chrono::seconds(20),
                            Pace pace = {}) {
    set_timeout(limit);
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(pace.chunk, 65536));
    for (;;) {
      if (auto f = take_frame()) return f;
      const int size = static_cast<int>(chunk.size());
      const int n = ssl_ != nullptr ? SSL_read(ssl_, chunk.data(), size)
                                    : static_cast<int>(::recv(fd_, chunk.data(), chunk.size(), 0));
      if (n <= 0) return std::nullopt;
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + n);
      if (pace.pause.count() > 0) std::this_thread::sleep_for(pace.pause);
    }
  }
  // True when the server has closed the connection (a read ends) within the time given.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string ignored;
    return read_to_close(ignored, limit);
  }
  // What comes until the server closes the connection (true), or nothing more comes within the
  // time given (false).
  bool read_to_close(std::string& out, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    set_timeout(limit);
    for (;;) {
      char chunk[65536];
      const int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                    : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends the request under `seq` and decodes the reply to it (frames of other keys, such as
  // stream frames, are passed over). Throws when no reply comes or it does not decode.
  template <class E>
  typename E::Response call(const typename E::Request& req, SeqNum seq = SeqNum::seq4(1)) {
    if (!send<E>(seq, req)) throw std::runtime_error("call: send failed");
    for (;;) {
      auto r = next();
      if (!r) throw std::runtime_error("call: no reply");
      if (r->header.key != VarKey(E::RESP_KEY) || r->header.seq_no.value() != seq.value()) continue;
      auto v = velloc::de::from_bytes<typename E::Response>(r->body);
      if (!v) throw std::runtime_error("call: reply does not decode");
      return std::move(*v);
    }
  }

 private:
  explicit TestClient(int fd) : fd_(fd) {}

  static int connect_to(const char* ip, std::uint16_t port, bool small_window) {
    // A write to a connection the server has closed is an error here, as in the service, not a
    // signal that ends the test binary (TLS writes go through write(2), which cannot be told).
    static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (small_window) testkit::shrink_window(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  void set_timeout(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  std::optional<Reply> take_frame() {
    const auto zero = std::find(buffer_.begin(), buffer_.end(), std::uint8_t{0});
    if (zero == buffer_.end()) return std::nullopt;
    const Bytes encoded(buffer_.begin(), zero);
    buffer_.erase(buffer_.begin(), zero + 1);
    // A bare delimiter (the server's look at a client that ended its sending side) holds no frame.
    if (encoded.empty()) {
      ++bare_delimiters_;
      return take_frame();
    }
    auto raw = cobs::decode(encoded);
    if (!raw) throw std::runtime_error("reply is no valid COBS");
    auto parsed = VarHeader::take_from_slice(*raw);
    if (!parsed) throw std::runtime_error("reply has no header");
    return Reply{parsed->first, Bytes(parsed->second.begin(), parsed->second.end())};
  }

  static int note_client_cert_asked(SSL* ssl, X509**, EVP_PKEY**) {
    auto* seen = static_cast<TlsSeen*>(SSL_get_app_data(ssl));
    seen->client_cert_asked = true;
    return 0;
  }

  void start_tls(const std::string& ca_pem, const char* ip) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (ca == nullptr) throw std::runtime_error("CA PEM unreadable");
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_client_cert_cb(ctx_, &note_client_cert_asked);
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, &seen_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ip);
    SSL_set_fd(ssl_, fd_);
    set_timeout(std::chrono::seconds(20));
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      throw std::runtime_error("TLS handshake failed");
    }
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    seen_.chain_length = chain != nullptr ? sk_X509_num(chain) : 0;
    X509* leaf = SSL_get1_peer_certificate(ssl_);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
    seen_.common_name = cn;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_IPADD) continue;
      const ASN1_OCTET_STRING* o = n->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(o->length == 4 ? AF_INET : AF_INET6, o->data, text, sizeof text);
      seen_.san_ips.push_back(text);
    }
    GENERAL_NAMES_free(names);
    X509_free(leaf);
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  Bytes buffer_;
  TlsSeen seen_;
  std::size_t bare_delimiters_ = 0;
};

}  // namespace tarnwick::api::tarnsock::testing
