#pragma once
// A blocking websocket client for tests over loopback: opens a stream, reads its messages with a
// time limit, and leaves either politely (close frame) or abruptly (socket closed).
//
//   WsClient c(port, "/api/devices/7/listen?path=dev/count&key=102");
//   TlsWsClient t(port, target, ca_pem);                 // trusting only that CA
//   ASSERT_TRUE(c.is_open());
//   std::optional<WsClient::Message> m = c.read(2s);   // nothing on time-out or close

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace tarnwick::api::rest::testing {

template <class Next>
class BasicWsClient {
  static constexpr bool TLS = !std::is_same_v<Next, boost::asio::ip::tcp::socket>;

 public:
  struct Message {
    std::string text;
    bool binary = false;
  };

  BasicWsClient(std::uint16_t port, const std::string& target) requires(!TLS) : ws_(io_) {
    open(port, target);
  }

  BasicWsClient(std::uint16_t port, const std::string& target,
                const std::string& ca_pem) requires TLS
      : tls_(std::in_place, boost::asio::ssl::context::tls_client),
        ws_(io_, *tls_) {
    boost::system::error_code ec;
    tls_->add_certificate_authority(boost::asio::buffer(ca_pem), ec);
    tls_->set_verify_mode(boost::asio::ssl::verify_peer);
    if (!ec) open(port, target);
  }

  bool is_open() const { return open_; }
  // Under TLS, the server's close came with its close_notify (it did not cut the connection).
  bool told_of_close() requires TLS {
    return (SSL_get_shutdown(ws_.next_layer().native_handle()) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
  // Why the stream did not open.
  const std::string& failure() const { return failure_; }
  // The status of the server's close frame, once read (as a read that ended the stream reads it);
  // 0 (none) while none came.
  std::uint16_t close_code() const { return ws_.reason().code; }

  // The next message; nothing when none came within `limit` or the stream ended.
  std::optional<Message> read(std::chrono::milliseconds limit) {
    Message m;
    return read_once(limit, m) == Got::Message ? std::optional<Message>(m) : std::nullopt;
  }

  // True when the server ends the stream (closes the connection) within `limit`; messages that
  // come first are dropped.
  bool ends_within(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    Message m;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      const Got got = read_once(std::max(left, std::chrono::milliseconds(1)), m);
      if (got != Got::Message) return got == Got::Ended;
    }
  }

  // A close frame; true when the server answered it.
  bool close_politely() {
    std::optional<boost::system::error_code> closed;
    ws_.async_close(boost::beast::websocket::close_code::normal,
                    [&](boost::system::error_code ec) { closed = ec; });
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    open_ = false;
    return closed && !*closed;
  }

  // Goes without a close frame.
  void drop() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).close(ignored);
    io_.restart();
    io_.run();
    open_ = false;
  }

 private:
  enum class Got { Message, Ended, TimedOut };

  void open(std::uint16_t port, const std::string& target) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
    boost::beast::get_lowest_layer(ws_).connect(at, ec);
    if (ec) return;
    if constexpr (TLS) {
      ws_.next_layer().handshake(boost::asio::ssl::stream_base::client, ec);
      if (ec) return;
    }
    boost::beast::websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    open_ = !ec;
    if (ec) failure_ = ec.message() + " " + std::to_string(res.result_int()) + " " + res.body();
  }

  // A read left waiting by a time-out is the one the next call waits on.
  Got read_once(std::chrono::milliseconds limit, Message& out) {
    if (!open_) return Got::Ended;
    if (!reading_) {
      reading_ = true;
      done_.reset();
      buffer_.clear();
      ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) { done_ = ec; });
    }
    io_.restart();
    io_.run_for(limit);
    if (!done_) return Got::TimedOut;
    reading_ = false;
    if (*done_) {
      open_ = false;
      return Got::Ended;
    }
    out = Message{boost::beast::buffers_to_string(buffer_.data()), ws_.got_binary()};
    return Got::Message;
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::beast::websocket::stream<Next> ws_;
  bool open_ = false;
  std::string failure_;
  bool reading_ = false;
  std::optional<boost::system::error_code> done_;
  boost::beast::flat_buffer buffer_;
};

using WsClient = BasicWsClient<boost::asio::ip::tcp::socket>;
using TlsWsClient = BasicWsClient<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace tarnwick::api::rest::testing
