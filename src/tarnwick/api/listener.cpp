#include "tarnwick/api/listener.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "rt/race.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "rt/tuple_awaitable.h"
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

Tcp::acceptor bind_acceptor(const Tcp::endpoint& at, boost::system::error_code& ec) {
  Tcp::acceptor acceptor(rt::executor());
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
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
  Tcp::acceptor acceptor = bind_acceptor(spec.endpoint, ec);
  if (ec) {
    events.bind_failed(ec, 0ms);
    throw std::runtime_error("cannot listen on " + spec.endpoint.address().to_string() + ":" +
                             std::to_string(spec.endpoint.port()) + ": " + ec.message());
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
    Tcp::acceptor acceptor = bind_acceptor(spec.endpoint, ec);
    if (!ec) {
      if (hooks.on_bound) hooks.on_bound(acceptor.local_endpoint());
      co_return acceptor;
    }
    events.bind_failed(ec, pause);
    co_await rt::sleep(pause);
    pause = doubled(pause, REBIND_PAUSE_MAX);
  }
}

// A descriptor held back for when the table is full: given up, it lets the accept loop take the
// waiting connection and close it, so that the client is told at once instead of waiting in the
// backlog, and the loop does not wake for it again and again.
class Reserve {
 public:
  Reserve() { open(); }
  ~Reserve() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;

  void shed(Tcp::acceptor& acceptor) {
    if (fd_ < 0) return;
    ::close(fd_);
    const int s = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) ::close(s);
    open();
  }

 private:
  void open() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  int fd_ = -1;
};

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

struct Accepted {
  Tcp::socket socket;
  Tcp::endpoint peer;
  Place place;
};

// The next connection, on an executor of its own, with its place in the budget; failures are
// reported and retried after a pause. No delay is set on it; a socket that refuses that is closed,
// as is one that gets no place, and the next one awaited.
rt::awaitable<Accepted> accept_one(Tcp::acceptor& acceptor, ConnectionBudget& budget,
                                   Reserve& reserve, const ListenerEvents& events, bool secure) {
  std::chrono::milliseconds pause = ACCEPT_PAUSE_FIRST;
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(rt::executor()), rt::tuple_awaitable);
    if (ec) {
      events.accept_error(ec);
      if (out_of_descriptors(ec)) reserve.shed(acceptor);
      co_await rt::sleep(pause);
      pause = doubled(pause, ACCEPT_PAUSE_MAX);
      continue;
    }
    pause = ACCEPT_PAUSE_FIRST;
    boost::system::error_code peer_ec;
    const Tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    std::optional<Place> place = budget.admit(peer);
    if (!place) continue;  // the socket closes as it goes
    if (secure) {
      events.accepted_secure(peer);
    } else {
      events.accepted_plain(peer);
    }
    boost::system::error_code nodelay_ec;
    socket.set_option(Tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) {
      events.nodelay_failed();
      continue;  // the socket closes as it goes
    }
    co_return Accepted{std::move(socket), peer, std::move(*place)};
  }
}

rt::awaitable<void> plain_loop(Tcp::acceptor acceptor, std::shared_ptr<ConnectionBudget> budget,
                               const ListenerEvents& events, PlainHandler on_plain) {
  Reserve reserve;
  for (;;) {
    Accepted a = co_await accept_one(acceptor, *budget, reserve, events, false);
    on_plain(std::move(a.socket), a.peer, std::move(a.place));
  }
}

// Runs on the connection's strand. The timer closes the socket if the handshake has not completed
// in time, which ends the handshake with an error.
rt::awaitable<void> handshake(std::shared_ptr<TlsStream> stream, Tcp::endpoint peer, Place place,
                              std::chrono::milliseconds limit, const ListenerEvents& events,
                              TlsHandler on_tls) {
  auto ex = stream->get_executor();
  // The connection keeps this stream, and so this close, after the handshake.
  close_on_evict(place, stream);
  asio::steady_timer timer(ex, limit);
  timer.async_wait(asio::bind_executor(
      ex, [weak = std::weak_ptr<TlsStream>(stream)](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) {
          boost::system::error_code ignored;
          s->lowest_layer().close(ignored);
        }
      }));
  auto [ec] = co_await stream->async_handshake(ssl::stream_base::server, rt::tuple_awaitable);
  // Nothing cancelled: the timer has fired, and its close has been or is about to be made.
  if (timer.cancel() == 0) ec = asio::error::timed_out;
  if (ec) {
    events.handshake_failed(ec);
    co_return;
  }
  on_tls(std::move(stream), peer, std::move(place));
}

rt::awaitable<void> tls_accept_loop(Tcp::acceptor& acceptor, ConnectionBudget& budget,
                                    std::shared_ptr<ssl::context> ctx, const ListenerEvents& events,
                                    const ListenerHooks& hooks, TlsHandler on_tls) {
  Reserve reserve;
  for (;;) {
    Accepted a = co_await accept_one(acceptor, budget, reserve, events, true);
    auto ex = a.socket.get_executor();
    auto stream = std::make_shared<TlsStream>(std::move(a.socket), *ctx);
    // The stream refers to the context; the task keeps it alive while the stream may need it.
    stopper::spawn(ex,
                   [](std::shared_ptr<TlsStream> stream, Tcp::endpoint peer, Place place,
                      std::shared_ptr<ssl::context> ctx, std::chrono::milliseconds limit,
                      const ListenerEvents& events, TlsHandler on_tls) -> rt::awaitable<void> {
                     co_await handshake(std::move(stream), peer, std::move(place), limit, events,
                                        std::move(on_tls));
                     (void)ctx;
                   }(std::move(stream), a.peer, std::move(a.place), ctx, hooks.handshake_timeout,
                                                                       events, on_tls));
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
    auto r = co_await rt::race(tls_accept_loop(*acceptor, *budget, ctx, events, hooks, on_tls),
                               hooks.wait_ip_change(current));
    events.address_change();
    current = std::move(std::get<1>(r));
    // The old listener goes before the new bind on the same address.
    acceptor->close();
    if (hooks.on_unbound) hooks.on_unbound();
  }
}

}  // namespace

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
  if (spec.security == config::file::Security::Insecure) {
    Tcp::acceptor acceptor = bind_or_throw(spec, events, hooks);
    co_await plain_loop(std::move(acceptor), std::move(budget), events, std::move(on_plain));
  } else {
    co_await tls_loop(std::move(devices), spec, std::move(budget), events, hooks,
                      std::move(on_tls));
  }
}

}  // namespace tarnwick::api
