#pragma once
// Helpers for tests and benchmarks of the client: the device ends of an in-memory link, driven by
// the test itself. Not for production code.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rt/mpsc.h"
#include "rt/task.h"
#include "trace/testing.h"
#include "velloc/ser.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/rpc_frame.h"
#include "velloc_rpc/host_client/test_channels.h"
#include "velloc_rpc/standard_icd.h"

namespace velloc_rpc::host_client::testing {

using Frame = std::vector<std::uint8_t>;

inline RpcFrame frame(header::VarKey key, header::SeqNum seq, Frame body = {}) {
  return RpcFrame{{key, seq}, std::move(body)};
}

// The device's ends of a link: what the host sent, and a way to answer.
struct ScriptedDevice {
  rt::mpsc::Receiver<Frame> rx;               // host to device
  std::optional<rt::mpsc::Sender<Frame>> tx;  // device to host; reset() drops it

  // The next frame from the host, decoded; nothing once the host's queue is closed (a frame whose
  // header does not decode is a test failure, so it throws).
  rt::awaitable<std::optional<RpcFrame>> next() {
    std::optional<Frame> raw = co_await rx.recv();
    if (!raw) co_return std::nullopt;
    auto h = header::VarHeader::take_from_slice(*raw);
    if (!h) throw std::runtime_error("ScriptedDevice: undecodable header from the host");
    co_return RpcFrame{h->first, Frame(h->second.begin(), h->second.end())};
  }

  rt::awaitable<bool> send_raw(Frame bytes) {
    const std::expected<void, rt::Closed> sent = co_await tx->send(std::move(bytes));
    co_return sent.has_value();
  }
  rt::awaitable<bool> send(const RpcFrame& f) { return send_raw(f.to_bytes()); }

  // Sends `body` under `key` folded to `width`, with the sequence number `seq`.
  template <class T>
  rt::awaitable<bool> send_msg(velloc_schema::key::Key key, header::VarKeyKind width,
                               header::SeqNum seq, const T& message) {
    RpcFrame f{{header::VarKey(key).shrunk_to(width), seq},
               *velloc::ser::serialize_with_flavor(message)};
    return send(f);
  }

  // Answers `request` under its own sequence number.
  template <class T>
  rt::awaitable<bool> reply(const RpcFrame& request, velloc_schema::key::Key key,
                            header::VarKeyKind width, const T& message) {
    return send_msg(key, width, request.header.seq_no, message);
  }
  rt::awaitable<bool> error(const RpcFrame& request, header::VarKeyKind width,
                            standard_icd::WireError e) {
    return reply(request, standard_icd::ERROR_KEY, width, e);
  }
};

// A client over a fresh link whose device ends the test drives. With `manual`, the client is made
// by new_manual_priv and its context is handed out too; otherwise by new_from_channels.
struct Link {
  HostClient client;
  ScriptedDevice device;
  std::shared_ptr<HostContext> context;  // manual links only
};

inline Link make_link(bool manual = true, std::size_t queue_depth = 64,
                      std::size_t outgoing_depth = 64) {
  auto [to_dev_tx, to_dev_rx] = rt::mpsc::channel<Frame>(queue_depth);
  auto [to_host_tx, to_host_rx] = rt::mpsc::channel<Frame>(queue_depth);
  if (!manual) {
    HostClient c = test_channels::new_from_channels(std::move(to_dev_tx), std::move(to_host_rx));
    return Link{std::move(c), ScriptedDevice{std::move(to_dev_rx), std::move(to_host_tx)}, nullptr};
  }
  HostClientOptions options;
  options.outgoing_depth = outgoing_depth;
  auto [client, side] = HostClient::new_manual_priv(options);
  std::shared_ptr<HostContext> ctx = side.context;
  util::spawn_workers(std::move(side),
                      std::make_unique<test_channels::ChannelTx>(std::move(to_dev_tx)),
                      std::make_unique<test_channels::ChannelRx>(std::move(to_host_rx)));
  return Link{std::move(client), ScriptedDevice{std::move(to_dev_rx), std::move(to_host_tx)},
              std::move(ctx)};
}

// Keeps a link alive for the rest of the process, so that its workers, which end on their own
// after their client closes, are never woken by the link's own teardown while a test still
// captures their log lines.
inline void keep_alive(Link link) {
  static std::mutex mutex;
  static auto* kept = new std::vector<Link>();  // reachable to the end: no leak report
  std::lock_guard lock(mutex);
  kept->push_back(std::move(link));
}

// Exchanges one ping with the device; once it is back, every frame the device sent before it has
// been routed. False if the ping failed.
inline rt::awaitable<bool> ping_through(Link& link) {
  auto ping = rt::spawn(link.client.send_resp<standard_icd::PingEndpoint>(0));
  std::optional<RpcFrame> r = co_await link.device.next();
  if (!r) co_return false;
  co_await link.device.reply(*r, standard_icd::PingEndpoint::RESP_KEY, header::VarKeyKind::Key8,
                             std::uint32_t{0});
  auto pong = co_await ping.join();
  co_return pong.has_value();
}

// Captures the events of one target as "LEVEL message" lines (fields after the message follow
// it as name=Kind:value). Workers of earlier clients in the process end on their own and may
// still log their last line, so it lets them finish before it takes over the subscriber; a test
// ends its own clients before the capture goes.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {}

  std::vector<std::string> lines() { return lines_under("-"); }
  // Only the events emitted inside `span`: for a test whose work runs in a span of its own while
  // tasks that earlier tests left may still log under the same target.
  std::vector<std::string> lines_in(const trace::Span& span) {
    return lines_under(std::to_string(span.id()));
  }

 private:
  std::vector<std::string> lines_under(const std::string& parent) {
    const std::string marker = " " + target_ + " parent=" + parent + " message=Debug:";
    std::vector<std::string> out;
    for (const std::string& l : recording_->take()) {
      const auto at = l.find(marker);
      if (!l.starts_with("event ") || at == std::string::npos) continue;
      out.push_back(l.substr(6, at - 6) + " " + l.substr(at + marker.size()));
    }
    return out;
  }

  std::string target_;
  bool settled_ = (std::this_thread::sleep_for(std::chrono::milliseconds(50)), true);
  std::shared_ptr<trace::testing::Recording> recording_ =
      std::make_shared<trace::testing::Recording>();
  trace::testing::ScopedSubscriber subscriber_{
      trace::Subscriber().with(std::make_unique<trace::testing::RecordingLayer>(recording_))};
};

}  // namespace velloc_rpc::host_client::testing
