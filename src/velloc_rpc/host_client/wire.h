#pragma once
// The two halves of a host transport, driven only by the client workers (util.h): the send worker
// is the only caller of WireTx::send, the receive worker the only caller of WireRx::receive.
//
// A transport implements both for its own error type E, which needs a debug form found by
// argument-dependent lookup, `std::string debug_string(const E&)`: the send worker logs it.
//
//   struct MyError { ... };
//   std::string debug_string(const MyError&);
//   class MyTx final : public WireTx<MyError> {
//     rt::awaitable<std::expected<void, MyError>> send(std::vector<std::uint8_t> frame) override;
//   };
//
// Both operations must honour Asio cancellation (every rt wait does): a worker whose client stops
// is cancelled wherever it waits.

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "rt/awaitable.h"

namespace velloc_rpc::host_client {

template <class E>
concept TransportError = requires(const E& e) {
  { debug_string(e) } -> std::convertible_to<std::string>;
};

template <TransportError E>
class WireTx {
 public:
  using Error = E;
  virtual ~WireTx() = default;
  // Takes one frame's bytes (header then body) and returns once the transport has accepted them.
  virtual rt::awaitable<std::expected<void, E>> send(std::vector<std::uint8_t> frame) = 0;
};

template <TransportError E>
class WireRx {
 public:
  using Error = E;
  virtual ~WireRx() = default;
  // The next frame's bytes exactly as the device sent them; an error means the connection is over.
  virtual rt::awaitable<std::expected<std::vector<std::uint8_t>, E>> receive() = 0;
};

}  // namespace velloc_rpc::host_client
