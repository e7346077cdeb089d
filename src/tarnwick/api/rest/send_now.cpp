#include "tarnwick/api/rest/send_now.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>

namespace tarnwick::api::rest {

std::size_t send_now(boost::asio::ip::tcp::socket& socket,
                     std::span<const boost::asio::const_buffer> buffers) {
  std::array<iovec, 64> iov;
  std::size_t count = 0;
  for (const boost::asio::const_buffer& b : buffers) {
    if (count == iov.size()) break;
    if (b.size() > 0) iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  // Never a signal for a peer that went: the failure is the asynchronous write's to report.
  const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace tarnwick::api::rest
