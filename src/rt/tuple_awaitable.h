#pragma once
// The completion token for an asynchronous operation awaited for its error code and results
// instead of an exception:
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, rt::tuple_awaitable);

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt {

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace rt
