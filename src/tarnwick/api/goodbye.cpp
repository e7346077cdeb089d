#include "tarnwick/api/goodbye.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>

namespace tarnwick::api {

void say_goodbye(Tcp::socket& socket, std::string_view last) {
  if (last.empty() || !socket.is_open()) return;
  // What the kernel does not take at once is dropped: the close follows.
  (void)::send(socket.native_handle(), last.data(), last.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void say_goodbye(TlsStream& stream, std::string_view last) {
  Tcp::socket& socket = stream.next_layer();
  SSL* ssl = stream.native_handle();
  if (ssl == nullptr || !socket.is_open() || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0) {
    return;
  }
  // The stream's synchronous operations, on a non-blocking socket, stop where the socket would
  // have made them wait.
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec && !last.empty()) boost::asio::write(stream, boost::asio::buffer(last), ec);
  if (ec) return;  // a record cut short: no alert can follow it
  // As if the client's close_notify had come: the shutdown then only sends ours.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  stream.shutdown(ec);
}

}  // namespace tarnwick::api
