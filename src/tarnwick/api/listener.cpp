#include "tarnwick/api/listener.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "rt/race.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "rt/tuple_awaitable.h"
#include "tarnwick/api/report_limiter.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/stopper.h"
#include "tarnwick/tls/tls.h"

namespace tarnwick::api {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using config::file::Listener;
using namespace std::chrono_literals;

// Pauses after failed accepts and re-binds: doubling from the first to the last.
constexpr std::chrono::milliseconds ACCEPT_PAUSE_FIRST{50};
constexpr std::chrono::milliseconds ACCEPT_PAUSE_MAX{1'000};
constexpr std::chrono::milliseconds REBIND_PAUSE_FIRST{100};
constexpr std::chrono::milliseconds REBIND_PAUSE_MAX{5'000};
// Connections the kernel queues for accept. Under a flood the queue is always full, and a client
// behind it waits for the whole queue to be taken: a short one keeps that wait short (measured:
// 256 against 4,096 took a client's median wait under a flood of TLS connections that never send
// a byte from 0.7 s to 0.04 s).
constexpr int LISTEN_BACKLOG = 256;
// Connections taken from the queue in a row before the accept loop lets other work run.
constexpr std::size_t ACCEPTS_PER_TURN = 16;
// Evicted connections whose closing the accept loop waits for before it takes more, and how long
// it waits between looks.
constexpr std::size_t MAX_CLOSING = 64;
constexpr std::chrono::milliseconds CLOSING_PAUSE{1};
// Reports of single connections (accepted, handshake failed) a second, per listener.
constexpr std::size_t CONNECTION_REPORTS_PER_SECOND = 20;
// Looks at what the clients have taken, per unacknowledged limit.
constexpr int STALL_LOOKS_PER_LIMIT = 10;

// Whether this task has been cancelled (the stop signal's race, or the listener's own at an
// address change): what its waits then end with is that cancellation, not a failure to report.
rt::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::chrono::milliseconds doubled(std::chrono::milliseconds pause, std::chrono::milliseconds max) {
  return std::min(pause * 2, max);
}

// A TLS server context with the leaf alone as its chain (the CA stays with the clients), TLS 1.2
// and 1.3, and no client certificates asked for.
std::shared_ptr<ssl::context> tls_context(const tls::LeafCert& leaf) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error("TLS configuration: the minimum protocol version was refused");
  }
  ctx->use_certificate(asio::buffer(leaf.cert_der), ssl::context::asn1);
  ctx->use_private_key(asio::buffer(leaf.key_der), ssl::context::asn1);
  ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

Tcp::acceptor bind_acceptor(const Tcp::endpoint& at, const ListenerHooks& hooks,
                            boost::system::error_code& ec) {
  Tcp::acceptor acceptor(rt::executor());
  hooks.around_open([&] { acceptor.open(at.protocol(), ec); });
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  // Only the reserve's accept is synchronous, and it must not wait when nobody is there.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return acceptor;
}

// Binds, or throws: a listen address that can't be had at start halts the service.
Tcp::acceptor bind_or_throw(const ListenerSpec& spec, const ListenerEvents& events,
                            const ListenerHooks& hooks) {
  boost::system::error_code ec;
  Tcp::acceptor acceptor = bind_acceptor(spec.endpoint, hooks, ec);
  if (ec) {
    events.bind_failed(spec.endpoint, ec, 0ms);
    throw CannotListen(spec.endpoint, ec);
  }
  if (hooks.on_bound) hooks.on_bound(acceptor.local_endpoint());
  return acceptor;
}

// Binds again after an address change, retrying with back-off until it succeeds.
rt::awaitable<Tcp::acceptor> rebind(const ListenerSpec& spec, const ListenerEvents& events,
                                    const ListenerHooks& hooks) {
  std::chrono::milliseconds pause = REBIND_PAUSE_FIRST;
  for (;;) {
    boost::system::error_code ec;
    Tcp::acceptor acceptor = bind_acceptor(spec.endpoint, hooks, ec);
    if (!ec) {
      if (hooks.on_bound) hooks.on_bound(acceptor.local_endpoint());
      co_return acceptor;
    }
    events.bind_failed(spec.endpoint, ec, pause);
    co_await rt::sleep(pause);
    pause = doubled(pause, REBIND_PAUSE_MAX);
  }
}

// A descriptor held back for when the table is full: given up, it lets the accept loop take the
// waiting connection and close it, so that the client is told at once instead of waiting in the
// backlog, and the loop does not wake for it again and again. Another thread may take the place
// between the give-up and the reopen: the reserve is then missing until a later accept finds
// room, and is taken again there, or the next full table would leave its clients waiting.
class Reserve {
 public:
  explicit Reserve(std::function<int()> open) : open_(std::move(open)) { fd_ = open_(); }
  ~Reserve() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;

  void shed(Tcp::acceptor& acceptor) {
    refill();
    if (fd_ < 0) return;
    ::close(fd_);
    const int s = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) ::close(s);
    fd_ = open_();
  }

  // After an accept that found room: nothing to do unless the reserve went missing.
  void refill() {
    if (fd_ < 0) fd_ = open_();
  }

 private:
  std::function<int()> open_;
  int fd_ = -1;
};

// The listening socket itself is broken (shut down, or not a listening socket): no retry mends it.
bool listener_broken(const boost::system::error_code& ec) {
  return ec == boost::system::errc::invalid_argument ||
         ec == boost::system::errc::bad_file_descriptor ||
         ec == boost::system::errc::not_a_socket ||
         ec == boost::system::errc::operation_not_supported;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// The listener's reports of single connections, a few a second of each kind: a flood of
// connections must not flood the trace history, nor stall the accept loop on storing it. Failures
// (no delay refused, handshake failed) have their own allowance, so that a burst of accepted
// clients cannot hide them.
class ConnectionReports {
 public:
  bool allow_accepted() { return allow(accepted_); }
  bool allow_failure() { return allow(failures_); }

 private:
  bool allow(ReportLimiter& limiter) {
    std::lock_guard lock(mutex_);
    return limiter.allow();
  }

  std::mutex mutex_;  // guards both limiters
  ReportLimiter accepted_{CONNECTION_REPORTS_PER_SECOND};
  ReportLimiter failures_{CONNECTION_REPORTS_PER_SECOND};
};

struct Accepted {
  Tcp::socket socket;
  Tcp::endpoint peer;
  Place place;
};

// The next connection, on an executor of its own, with its place in the budget (which watches
// what its client takes); failures are reported and retried after a pause. No delay is set on it;
// a socket that refuses it is closed, as is one that gets no place, and the next one awaited.
// None once the listening socket is broken, for a server that ends then.
rt::awaitable<std::optional<Accepted>> accept_one(Tcp::acceptor& acceptor, ConnectionBudget& budget,
                                                  Reserve& reserve, const ListenerSpec& spec,
                                                  const ListenerEvents& events,
                                                  ConnectionReports& reports, bool secure) {
  std::chrono::milliseconds pause = ACCEPT_PAUSE_FIRST;
  for (std::size_t taken = 1;; ++taken) {
    // What is queued is taken at once, one call each, and the reactor waited on only once the
    // queue is empty: under a flood of connections that keeps the queue short, and the queue is
    // what a client behind the flood waits in. The loop makes way for other work now and then,
    // and waits while the connections it made way for are still closing (each holds a
    // descriptor until its task has ended).
    if (taken % ACCEPTS_PER_TURN == 0) {
      co_await asio::post(rt::executor(), asio::use_awaitable);
    }
    while (budget.closing() >= MAX_CLOSING) co_await rt::sleep(CLOSING_PAUSE);
    Tcp::socket socket(asio::make_strand(rt::executor()));
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] = co_await acceptor.async_wait(Tcp::acceptor::wait_read, rt::tuple_awaitable);
      if (!wait_ec) continue;
      if (co_await cancelled()) throw boost::system::system_error(wait_ec);
      ec = wait_ec;
    }
    if (ec) {
      events.accept_error(ec);
      if (spec.end_when_broken && listener_broken(ec)) co_return std::nullopt;
      if (out_of_descriptors(ec)) reserve.shed(acceptor);
      co_await rt::sleep(pause);
      pause = doubled(pause, ACCEPT_PAUSE_MAX);
      continue;
    }
    pause = ACCEPT_PAUSE_FIRST;
    reserve.refill();
    boost::system::error_code peer_ec;
    const Tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    std::optional<Place> place = budget.admit(peer, socket.native_handle());
    if (!place) continue;  // the socket closes as it goes
    if (reports.allow_accepted()) {
      if (secure) {
        events.accepted_secure(peer);
      } else {
        events.accepted_plain(peer);
      }
    }
    boost::system::error_code nodelay_ec;
    socket.set_option(Tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) {
      if (reports.allow_failure()) events.nodelay_failed();
      continue;  // the socket closes as it goes
    }
    co_return Accepted{std::move(socket), peer, std::move(*place)};
  }
}

rt::awaitable<void> plain_loop(Tcp::acceptor acceptor, std::shared_ptr<ConnectionBudget> budget,
                               const ListenerSpec& spec, const ListenerEvents& events,
                               const ListenerHooks& hooks, PlainHandler on_plain) {
  Reserve reserve(hooks.open_reserve);
  ConnectionReports reports;
  for (;;) {
    std::optional<Accepted> a =
        co_await accept_one(acceptor, *budget, reserve, spec, events, reports, false);
    if (!a) co_return;
    on_plain(std::move(a->socket), a->peer, std::move(a->place));
  }
}

// What holds a TLS connection while its handshake runs: the socket alone until the client's first
// bytes, then the TLS stream around it. A client that never starts its handshake costs a socket,
// not a TLS session. Used on the connection's strand only.
struct Handshaking {
  Tcp::socket socket;
  std::shared_ptr<TlsStream> stream;

  Tcp::socket& lowest() { return stream ? stream->next_layer() : socket; }
  // Closes whichever socket holds the connection now, on the connection's strand, unless the
  // connection has moved on.
  static auto closer(const std::shared_ptr<Handshaking>& h) {
    return [ex = h->socket.get_executor(), weak = std::weak_ptr<Handshaking>(h)] {
      asio::post(ex, [weak] {
        if (auto held = weak.lock()) {
          boost::system::error_code ignored;
          held->lowest().close(ignored);
        }
      });
    };
  }
};

// Runs on the connection's strand. The timer closes the socket if the handshake has not completed
// in time, which ends the wait or the handshake with an error.
rt::awaitable<void> handshake(Tcp::socket socket, Tcp::endpoint peer, Place place,
                              std::shared_ptr<ssl::context> ctx, std::chrono::milliseconds limit,
                              const ListenerEvents& events,
                              std::shared_ptr<ConnectionReports> reports, TlsHandler on_tls) {
  auto held = std::make_shared<Handshaking>(Handshaking{std::move(socket), nullptr});
  auto ex = held->socket.get_executor();
  place.on_evict(Handshaking::closer(held));
  asio::steady_timer timer(ex, limit);
  timer.async_wait([close = Handshaking::closer(held)](boost::system::error_code ec) {
    if (!ec) close();
  });
  auto [ec] = co_await held->socket.async_wait(Tcp::socket::wait_read, rt::tuple_awaitable);
  if (!ec) {
    // A client in the middle of its handshake is not idle: under a flood of connections that
    // never send a byte, those are the ones to make way.
    const ConnectionBudget::Busy busy = place.busy();
    held->stream = std::make_shared<TlsStream>(std::move(held->socket), *ctx);
    std::tie(ec) =
        co_await held->stream->async_handshake(ssl::stream_base::server, rt::tuple_awaitable);
  }
  // Nothing cancelled: the timer has fired, and its close has been or is about to be made.
  if (timer.cancel() == 0) ec = asio::error::timed_out;
  if (ec) {
    if (co_await cancelled()) co_return;
    if (reports->allow_failure()) events.handshake_failed(ec);
    co_return;
  }
  // The stream refers to the context, which this task has kept alive until now.
  on_tls(std::move(held->stream), peer, std::move(place));
}

rt::awaitable<void> tls_accept_loop(Tcp::acceptor& acceptor, ConnectionBudget& budget,
                                    std::shared_ptr<ssl::context> ctx, const ListenerSpec& spec,
                                    const ListenerEvents& events, const ListenerHooks& hooks,
                                    TlsHandler on_tls) {
  Reserve reserve(hooks.open_reserve);
  auto reports = std::make_shared<ConnectionReports>();
  for (;;) {
    std::optional<Accepted> a =
        co_await accept_one(acceptor, budget, reserve, spec, events, *reports, true);
    if (!a) co_return;
    auto ex = a->socket.get_executor();
    stopper::spawn(ex, handshake(std::move(a->socket), a->peer, std::move(a->place), ctx,
                                 hooks.handshake_timeout, events, reports, on_tls));
  }
}

rt::awaitable<void> tls_loop(std::shared_ptr<const state::Devices> devices,
                             const ListenerSpec& spec, std::shared_ptr<ConnectionBudget> budget,
                             const ListenerEvents& events, const ListenerHooks& hooks,
                             TlsHandler on_tls) {
  const tls::CertificateAuthority ca = devices->check_create_certs();
  const std::vector<IpAddress> first = hooks.local_ips();
  IpSet current(first.begin(), first.end());
  std::optional<Tcp::acceptor> acceptor;
  for (;;) {
    events.serving_on(current);
    const std::vector<IpAddress> sans(current.begin(), current.end());
    auto ctx = tls_context(tls::generate_leaf_cert(spec.common_name, sans, ca));
    if (!acceptor) {
      acceptor.emplace(bind_or_throw(spec, events, hooks));
    } else {
      acceptor.emplace(co_await rebind(spec, events, hooks));
    }
    events.listening();
    auto r =
        co_await rt::race(tls_accept_loop(*acceptor, *budget, ctx, spec, events, hooks, on_tls),
                          hooks.wait_ip_change(current));
    if (r.index() == 0) co_return;  // the listening socket is broken
    current = std::move(std::get<1>(r));
    // The old listener goes before the new bind on the same address.
    acceptor->close();
    if (spec.on_change.close_connections) budget->retire_all();
    if (hooks.on_unbound) hooks.on_unbound();
    events.address_change();
    if (spec.on_change.pause.count() > 0) co_await hooks.pause(spec.on_change.pause);
  }
}

// Cuts the clients that take nothing of what waits for them (ConnectionBudget::close_stalled), for
// as long as a connection holds a place or the listener runs: connections may outlive it.
rt::awaitable<void> close_stalled_every_look(std::weak_ptr<ConnectionBudget> watched,
                                             std::chrono::milliseconds limit) {
  const std::chrono::milliseconds look = std::max(limit / STALL_LOOKS_PER_LIMIT, 1ms);
  for (;;) {
    co_await rt::sleep(look);
    const std::shared_ptr<ConnectionBudget> budget = watched.lock();
    if (!budget) co_return;
    budget->close_stalled(limit);
  }
}

}  // namespace

CannotListen::CannotListen(const Tcp::endpoint& at, const boost::system::error_code& e)
    : std::runtime_error("cannot listen on " + addr_text(at) + ": " + e.message()),
      endpoint_(at),
      code_(e) {}

std::string addr_text(const Tcp::endpoint& addr) {
  const std::string ip = addr.address().to_string();
  const std::string port = std::to_string(addr.port());
  return addr.address().is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

std::string ips_text(const IpSet& addresses) {
  std::string out = "{";
  for (const IpAddress& a : addresses) {
    if (out.size() > 1) out += ", ";
    out += a.to_string();
  }
  return out + "}";
}

Tcp::endpoint listen_endpoint(const Listener& listener) {
  if (const auto* local = std::get_if<Listener::LocalOnly>(&listener.form)) {
    return {asio::ip::address_v4::loopback(), local->port};
  }
  const auto& global = std::get<Listener::Global>(listener.form);
  return {global.socket_addr.ip, global.socket_addr.port};
}

rt::awaitable<void> run_listener(std::shared_ptr<const state::Devices> devices, ListenerSpec spec,
                                 const ListenerEvents& events, ListenerHooks hooks,
                                 PlainHandler on_plain, TlsHandler on_tls) {
  // One budget for the server's whole life: connections of an earlier listener keep their places.
  auto budget = ConnectionBudget::make(spec.max_connections, events.budget);
  if (hooks.on_budget) hooks.on_budget(budget);
  stopper::spawn(rt::executor(), close_stalled_every_look(budget, spec.unacknowledged_limit));
  if (spec.security == config::file::Security::Insecure) {
    Tcp::acceptor acceptor = bind_or_throw(spec, events, hooks);
    co_await plain_loop(std::move(acceptor), std::move(budget), spec, events, hooks,
                        std::move(on_plain));
  } else {
    co_await tls_loop(std::move(devices), spec, std::move(budget), events, hooks,
                      std::move(on_tls));
  }
}

}  // namespace tarnwick::api
