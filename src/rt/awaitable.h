#pragma once
// rt::awaitable<T>: the coroutine type of every asynchronous function in Tarnwick (Asio's awaitable
// on its type-erased I/O executor).

#include <boost/asio/awaitable.hpp>

namespace rt {

template <class T>
using awaitable = boost::asio::awaitable<T>;

}  // namespace rt
