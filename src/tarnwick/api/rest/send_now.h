#pragma once
// A write that never waits, for a plain socket whose reply is most often taken whole at once: one
// system call, no time limit armed, no operation queued and no completion run through the
// executor. What it leaves (or a failure) goes to the asynchronous write that follows, which
// reports the failure.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

namespace tarnwick::api::rest {

// The bytes of `buffers` (up to the first 64 pieces) that the socket took at once: none when it
// would have waited, or failed.
std::size_t send_now(boost::asio::ip::tcp::socket& socket,
                     std::span<const boost::asio::const_buffer> buffers);

}  // namespace tarnwick::api::rest
