#pragma once
// The device side of velloc-rpc: a loop that takes one frame at a time from a receiving transport,
// decodes its header and hands it to the device's dispatch object, which answers through a Sender.
//
//   Server server(Sender<Tx>(tx, width), std::move(rx), std::vector<std::uint8_t>(1024), app);
//   tarnwick::stopper::spawn(decltype(server)::run(std::move(server)));
//
// - Frames are served strictly one at a time in arrival order: the next frame is received only
//   when the previous one's handler and reply have completed. No task is started per request.
// - A frame longer than the buffer is lost in the transport and one without a valid header is
//   dropped; neither is answered, since there is no key or sequence number to answer to.
// - The loop ends when the transport reports the link ended, or when a reply or error reply cannot
//   be sent; the server (transports, buffer, dispatch object) is then destroyed with the task.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "rt/awaitable.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/server/sender.h"

namespace velloc_rpc::server {

// A receiving transport: copies the next frame into the front of the buffer and yields its length,
// or an error that either ends the link (link_ended) or tells that one frame was lost.
template <class Rx>
concept WireRx = std::movable<Rx> &&
    requires(Rx& rx, std::span<std::uint8_t> buf, const typename Rx::Error& e) {
  {
    rx.receive(buf)
    } -> std::same_as<rt::awaitable<std::expected<std::size_t, typename Rx::Error>>>;
  { Rx::link_ended(e) } -> std::same_as<bool>;
};

// A device's dispatch object: serves one decoded frame and answers it through the sender; fails
// only when a send fails.
template <class D, class Tx>
concept Dispatch = std::movable<D> && requires(D& d, Sender<Tx>& sender, const header::VarHeader& h,
                                               std::span<const std::uint8_t> body) {
  {
    d.handle(sender, h, body)
    } -> std::same_as<rt::awaitable<std::expected<void, typename Tx::Error>>>;
};

template <WireTx Tx, WireRx Rx, Dispatch<Tx> D>
class Server {
 public:
  // `buf` bounds the largest frame the device accepts.
  Server(Sender<Tx> sender, Rx rx, std::vector<std::uint8_t> buf, D dispatch)
      : sender_(std::move(sender)),
        rx_(std::move(rx)),
        buf_(std::move(buf)),
        dispatch_(std::move(dispatch)) {}

  // Serves until the link ends or a send fails. Takes the server: it lives in the task's frame and
  // goes when the task ends or is abandoned.
  static rt::awaitable<void> run(Server self) {
    for (;;) {
      const std::expected<std::size_t, typename Rx::Error> got =
          co_await self.rx_.receive(std::span<std::uint8_t>(self.buf_));
      if (!got) {
        if (Rx::link_ended(got.error())) break;
        continue;
      }
      const auto parsed =
          header::VarHeader::take_from_slice(std::span<const std::uint8_t>(self.buf_.data(), *got));
      if (!parsed) continue;
      const std::expected<void, typename Tx::Error> handled =
          co_await self.dispatch_.handle(self.sender_, parsed->first, parsed->second);
      if (!handled) break;
    }
  }

 private:
  Sender<Tx> sender_;
  Rx rx_;
  std::vector<std::uint8_t> buf_;
  D dispatch_;
};

}  // namespace velloc_rpc::server
