#include "tarnwick/api/tarnsock/server.h"

// GCC 12 takes the reader coroutine, which may leave its loop early, inlined into its caller, for
// a frame freed with the wrong operator delete: a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <type_traits>

#include "rt/race.h"
#include "rt/tuple_awaitable.h"
#include "tarnwick/api/closing.h"
#include "tarnwick/api/deadline.h"
#include "tarnwick/api/goodbye.h"
#include "tarnwick/api/server_reports.h"
#include "tarnwick/api/tarnsock/cobs.h"
#include "tarnwick/api/tarnsock/dispatch.h"
#include "tarnwick/api/tarnsock/frame_cutter.h"
#include "tarnwick/api/tarnsock/trace_target.h"
#include "tarnwick/api/tcp_peer.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/stopper.h"
#include "trace/trace.h"

namespace tarnwick::api::tarnsock {
namespace {

namespace asio = boost::asio;

// The read buffer of a connection: each read asks for at most this many bytes.
constexpr std::size_t READ_CHUNK = 4096;

const ListenerEvents EVENTS{
    .accepted_plain =
        [](const Tcp::endpoint& peer) {
          TRACE_INFO("Accepting connection", ("addr", addr_text(peer)));
        },
    .nodelay_failed = [] { TRACE_WARN("Failed to set nodelay"); },
    .serving_on =
        [](const IpSet& addresses) {
          TRACE_DEBUG("Serving API on these addresses", ("addrs", ips_text(addresses)));
        },
    .listening = [] { TRACE_INFO("Listening..."); },
    .accept_error =
        [](const boost::system::error_code& e) {
          TRACE_WARN("Listener accept error", ("e", e.message()));
        },
    .accepted_secure =
        [](const Tcp::endpoint& peer) {
          TRACE_INFO("Accepting secure connection from ", ("addr", addr_text(peer)));
        },
    .handshake_failed =
        [](const boost::system::error_code& e) {
          TRACE_WARN("Acceptor error", ("e", e.message()));
        },
    .address_change = [] { TRACE_INFO("IP addr change!"); },
    .bind_failed = ServerReports<TRACE_TARGET>::bind_failed,
    .budget = ServerReports<TRACE_TARGET>::BUDGET,
};

// A connection's stream and its writer. `Holder` is the plain socket, or the shared TLS stream.
template <class Holder>
class StreamConnection final : public Writer,
                               public std::enable_shared_from_this<StreamConnection<Holder>> {
 public:
  static constexpr bool PLAIN = std::is_same_v<Holder, Tcp::socket>;

  StreamConnection(Holder holder, std::chrono::milliseconds write_timeout,
                   std::chrono::milliseconds unacknowledged_limit, Place place,
                   std::shared_ptr<Linger> linger, std::shared_ptr<CallWatch> calls)
      : holder_(std::move(holder)),
        write_deadline_(socket(), write_timeout, Deadline::Since::Taken),
        unacknowledged_limit_(unacknowledged_limit),
        place_(std::move(place)),
        linger_(std::move(linger)),
        calls_(std::move(calls)),
        frame_timer_(socket().get_executor()) {
    if constexpr (PLAIN) {
      // Replies are first tried without waiting (see write).
      boost::system::error_code ignored;
      holder_.non_blocking(true, ignored);
    }
  }

  auto& stream() {
    if constexpr (PLAIN) {
      return holder_;
    } else {
      return *holder_;
    }
  }
  Tcp::socket& socket() {
    if constexpr (PLAIN) {
      return holder_;
    } else {
      return holder_->next_layer();
    }
  }

  rt::awaitable<bool> write(std::vector<std::uint8_t> frame) override {
    auto guard = co_await mutex_.lock();
    if (closed_) co_return false;
    std::size_t done = 0;
    if constexpr (PLAIN) {
      // Most replies fit the socket's send buffer at once: no timer and no wait then.
      boost::system::error_code ec;
      done = holder_.write_some(asio::buffer(frame), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        done = 0;
      }
      if (ec) {
        close();
        co_return false;
      }
      if (done == frame.size()) co_return true;
    }
    // A client that takes nothing of the frame for the write time-out is cut; one that takes it
    // slowly is not.
    write_deadline_.arm();
    // Not cancellable: a frame goes out whole or the connection is closed.
    auto [ec, n] = co_await asio::async_write(
        stream(), asio::buffer(frame.data() + done, frame.size() - done),
        asio::bind_cancellation_slot(asio::cancellation_slot(), rt::tuple_awaitable));
    if (!write_deadline_.disarm() || ec) {
      close();
      co_return false;
    }
    co_return true;
  }

  // The connection ends when nothing holds it any more: nothing is being written, and a TLS
  // client is told that the close is the server's (close_notify) as the socket goes to linger.
  ~StreamConnection() override {
    calls_->client_gone();
    if (closed_) return;
    say_goodbye(stream());
    linger_->close(socket());
  }
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  // Where nothing is being written (the writer's lock is free), a TLS client is told first; the
  // socket lingers for the client to close first (a write that timed out has closed it already).
  void close() override {
    if (!closed_ && mutex_.try_lock()) say_goodbye(stream());
    closed_ = true;
    linger_->close(socket());
    calls_->client_gone();
  }
  bool is_closed() const override { return closed_; }
  ConnectionBudget::Busy busy() override { return place_.busy(); }

  void probe_while_quiet() override {
    api::probe_while_quiet(socket().native_handle(), unacknowledged_limit_);
  }

  // The frame being received has begun: unless frame_ended comes first, the connection is closed
  // once `limit` has passed. Called on the connection's strand, as frame_ended.
  void frame_begun(std::chrono::milliseconds limit) {
    frame_timer_.expires_after(limit);
    frame_timer_.async_wait(asio::bind_executor(
        socket().get_executor(),
        [weak = this->weak_from_this(), frame = ++frames_](boost::system::error_code ec) {
          auto self = weak.lock();
          // A frame that ended as the time ran out is whole: only the frame timed is cut.
          if (ec || !self || self->frames_ != frame) return;
          self->frame_timed_out_ = true;
          self->close();
        }));
  }
  void frame_ended() {
    ++frames_;
    frame_timer_.cancel();
  }
  // The connection was closed because a frame was not whole in time.
  bool frame_timed_out() const { return frame_timed_out_; }

  // Eviction closes the socket on the connection's strand, if the connection is still there.
  void close_on_evict() {
    place_.on_evict([ex = socket().get_executor(), weak = this->weak_from_this()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->close();
      });
    });
  }

 private:
  Holder holder_;
  // On the strand, as every write.
  Deadline write_deadline_;
  // A client that has gone without a word is found by keepalive probes within this.
  std::chrono::milliseconds unacknowledged_limit_;
  Place place_;
  std::shared_ptr<Linger> linger_;    // the server's
  std::shared_ptr<CallWatch> calls_;  // told when the connection closes or goes
  rt::Mutex mutex_;
  bool closed_ = false;
  // The time limit of the frame being received; on the strand.
  asio::steady_timer frame_timer_;
  std::uint64_t frames_ = 0;  // frames begun and ended: tells a frame's timer from a later one's
  bool frame_timed_out_ = false;
};

// The decoded bytes of a frame are kept from frame to frame up to this capacity.
constexpr std::size_t KEPT_DECODED = 64 * 1024;

// Until the connection's streams and device calls have all ended.
rt::awaitable<void> streams_and_calls_ended(StreamTable& streams, Dispatch& dispatch) {
  co_await streams.emptied();
  co_await dispatch.device_calls_ended();
}

// A client that has ended its sending side may still read: once its requests in progress have
// ended (so that a stream they start is counted), its streams go on and its device calls run to
// their replies until the last of them ends, or the client is found gone: a write to it fails
// (which closes the socket), or the kernel reports the connection broken (a reset, or keepalive
// probes unanswered).
//
// A client that closed its socket looks the same as one that only ended its sending side until
// something is written to it, which it answers with a reset. So a bare frame delimiter is written
// at once: a reader of frames takes it for an empty frame and drops it (as this server drops one),
// and a client that has gone gives its streams and its place back now, not at the next message of
// a topic that may be quiet for good, or at the answer of a device that may never give one.
template <class Holder>
rt::awaitable<void> serve_half_closed(StreamConnection<Holder>& conn, Dispatch& dispatch) {
  co_await dispatch.requests_ended();
  StreamTable& streams = *dispatch.context().streams;
  if (co_await streams.size() == 0 && !dispatch.device_calls_running()) co_return;
  conn.probe_while_quiet();
  std::vector<std::uint8_t> delimiter(1, 0);
  if (!co_await conn.write(std::move(delimiter))) co_return;
  co_await rt::race(until_gone(conn.socket()), streams_and_calls_ended(streams, dispatch));
}

template <class Holder>
rt::awaitable<void> reader(std::shared_ptr<StreamConnection<Holder>> conn, Dispatch dispatch) {
  detail::LiveTask live(detail::Live::Connection);
  const std::string& addr = dispatch.addr();
  std::array<std::uint8_t, READ_CHUNK> buf;
  FrameCutter cutter;
  std::vector<std::uint8_t> decoded;
  // Held while part of a frame has come: a connection in the middle of a request is not idle.
  // Each such frame must be whole within the frame time-out.
  std::optional<ConnectionBudget::Busy> partial;
  // The client ended its sending side cleanly (for TLS, with its close_notify).
  bool half_closed = false;
  const std::chrono::milliseconds frame_timeout = dispatch.context().bounds->frame_timeout;
  for (;;) {
    auto [ec, n] = co_await conn->stream().async_read_some(asio::buffer(buf), rt::tuple_awaitable);
    if (conn->frame_timed_out()) {
      TRACE_WARN("Unfinished frame timed out, terminating", ("addr", addr));
      break;
    }
    if (ec || n == 0) {
      TRACE_WARN("Closing", ("addr", addr));
      half_closed = ec == asio::error::eof;
      break;
    }
    std::span<const std::uint8_t> input(buf.data(), n);
    // The frame carried at the end of this chunk began in it when one ended before it.
    bool ended = false;
    while (auto frame = cutter.next(input)) {
      // The frame timed is whole: what the reader waits for from here on is not the client.
      if (!ended && partial) conn->frame_ended();
      ended = true;
      if (!cobs::decode_into(frame->first(frame->size() - 1), decoded)) {
        if (dispatch.limiter().allow()) {
          TRACE_WARN("Discarding bad message (cobs)", ("addr", addr), ("discarded", frame->size()));
        }
        continue;
      }
      const auto parsed = velloc_rpc::header::VarHeader::take_from_slice(decoded);
      if (!parsed) {
        if (dispatch.limiter().allow()) {
          TRACE_WARN("Discarding bad message (rpc)", ("addr", addr), ("discarded", frame->size()));
        }
        continue;
      }
      TRACE_INFO("handling msg", ("addr", addr));
      co_await dispatch.dispatch(parsed->first, parsed->second);
      if (decoded.capacity() > KEPT_DECODED) std::vector<std::uint8_t>().swap(decoded);
    }
    if (cutter.over_limit()) {
      TRACE_WARN("Refusing to collect >1MiB, terminating", ("addr", addr));
      break;
    }
    if (cutter.carried() == 0) {
      partial.reset();
    } else if (ended || !partial) {
      conn->frame_begun(frame_timeout);
      if (!partial) partial.emplace(conn->busy());
    }
  }
  // An unfinished frame is dropped with the reading: it is not waited for.
  if (partial) conn->frame_ended();
  partial.reset();
  if (half_closed) co_await serve_half_closed(*conn, dispatch);
  // No stream outlives the client, and none starts after the reading has ended. The socket closes
  // once the requests other than device calls have written their replies.
  co_await dispatch.context().streams->close();
}

template <class Holder>
void start(Holder holder, Tcp::endpoint peer, std::shared_ptr<const state::Devices> devices,
           std::shared_ptr<const Bounds> bounds, std::shared_ptr<ExchangeBudget> device_calls,
           std::shared_ptr<Linger> linger, Place place) {
  std::shared_ptr<CallWatch> calls = CallWatch::make(bounds->abandoned_call_wait);
  auto conn = std::make_shared<StreamConnection<Holder>>(
      std::move(holder), bounds->write_timeout, bounds->unacknowledged_limit, std::move(place),
      std::move(linger), calls);
  conn->close_on_evict();
  auto ex = conn->socket().get_executor();
  DispatchContext ctx{std::move(devices),
                      conn,
                      std::make_shared<StreamTable>(bounds->max_streams),
                      std::make_shared<SchemaCache>(),
                      peer,
                      bounds,
                      std::move(device_calls),
                      ex,
                      stopper::Group::make(ex),
                      std::move(calls)};
  Dispatch dispatch(std::move(ctx));
  stopper::spawn(ex, reader(std::move(conn), std::move(dispatch)));
}

}  // namespace

void start_connection(Tcp::socket socket, Tcp::endpoint peer,
                      std::shared_ptr<const state::Devices> devices,
                      std::shared_ptr<const Bounds> bounds,
                      std::shared_ptr<ExchangeBudget> device_calls, std::shared_ptr<Linger> linger,
                      Place place) {
  start(std::move(socket), peer, std::move(devices), std::move(bounds), std::move(device_calls),
        std::move(linger), std::move(place));
}

void start_connection(std::shared_ptr<TlsStream> stream, Tcp::endpoint peer,
                      std::shared_ptr<const state::Devices> devices,
                      std::shared_ptr<const Bounds> bounds,
                      std::shared_ptr<ExchangeBudget> device_calls, std::shared_ptr<Linger> linger,
                      Place place) {
  start(std::move(stream), peer, std::move(devices), std::move(bounds), std::move(device_calls),
        std::move(linger), std::move(place));
}

rt::awaitable<void> serve(std::shared_ptr<state::Devices> devices,
                          config::file::SdkTcpSocket settings) {
  ServeOptions defaults;
  return serve(std::move(devices), std::move(settings), std::move(defaults));
}

rt::awaitable<void> serve(std::shared_ptr<state::Devices> devices,
                          config::file::SdkTcpSocket settings, ServeOptions options) {
  auto bounds = std::make_shared<const Bounds>(options.bounds);
  std::shared_ptr<const state::Devices> shared = devices;
  ListenerSpec spec{settings.security, listen_endpoint(settings.listener), COMMON_NAME,
                    bounds->max_connections};
  spec.unacknowledged_limit = bounds->unacknowledged_limit;
  auto calls = std::make_shared<ExchangeBudget>(bounds->device_call_bytes);
  auto linger = Linger::make(bounds->max_connections, bounds->linger);
  PlainHandler on_plain = [shared, bounds, calls, linger](Tcp::socket socket, Tcp::endpoint peer,
                                                          Place place) {
    start_connection(std::move(socket), peer, shared, bounds, calls, linger, std::move(place));
  };
  TlsHandler on_tls = [shared, bounds, calls, linger](std::shared_ptr<TlsStream> stream,
                                                      Tcp::endpoint peer, Place place) {
    start_connection(std::move(stream), peer, shared, bounds, calls, linger, std::move(place));
  };
  co_await run_listener(shared, spec, EVENTS, std::move(options.hooks), std::move(on_plain),
                        std::move(on_tls));
}

}  // namespace tarnwick::api::tarnsock

#pragma GCC diagnostic pop
