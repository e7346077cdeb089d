#pragma once
// The listening side shared by the API servers: a TCP listener on the configured address, plain
// or TLS with a leaf certificate signed by the service's CA for the machine's current addresses.
// In TLS mode the addresses are watched, and a change makes a new leaf and re-binds the listener;
// connections already open keep the certificate they were accepted with.
//
//   co_await api::run_listener(devices, spec, events, hooks, on_plain, on_tls);
//
// Each server gives its own order of events for an address change (ListenerSpec::on_change): the
// old listener is closed, then (where the server asks) the connections accepted so far are closed
// each once it is idle, the change is reported, and the listener pauses (where the server asks)
// before it makes the new leaf and binds again.
//
// - Every accepted socket takes a place in the server's connection budget first (a TLS handshake
//   holds one too); one that gets none is closed at once. The place goes to the handler with the
//   connection, which tells it what closes the connection when it is evicted or its client is
//   found taking nothing.
// - Every accepted socket is set for no delay (one that refuses is closed), and watched from its
//   accept to its close for the unacknowledged limit (ListenerSpec::unacknowledged_limit): a
//   connection of which data waits for the client while the client takes none of it for the limit
//   (it has stopped reading, or its network has gone) is closed through its place's close
//   function (ConnectionBudget::close_stalled, looked at every tenth of the limit by one task per
//   server). A client that takes bytes, however slowly, is never cut by it.
// - Every accepted socket gets an executor of its own, a strand of the runtime: everything the
//   server does with that connection is to run on it (OpenSSL streams are not safe for a read and
//   a write from different threads at once). The handlers receive the socket (or the TLS stream
//   after its handshake) and the peer address, and start the connection's tasks themselves.
// - A failed bind at start throws CannotListen (the server task's panic halts the service). A
//   failed re-bind after an address change is reported and retried with back-off, for as long as
//   the server runs.
// - A failed accept is reported and retried after a pause that doubles up to a second while
//   accepts keep failing (a full descriptor table must not make the loop spin). When the
//   descriptor table is full, a descriptor kept in reserve is given up to accept and close the
//   waiting connection, so that it is told at once instead of waiting in the backlog; a reserve
//   that cannot be had back at once is taken again after the next accept that succeeds. A server
//   that asks (ListenerSpec::end_when_broken) is ended instead when the listening socket itself is
//   broken (an accept error that no retry mends: not listening, not a socket).
// - TLS handshakes run beside the accept loop, each in its own task, bounded by a time-out; a
//   failed or timed-out handshake is reported and the connection dropped. Nothing is set up for
//   TLS until the client's first bytes have come, and from then until the handshake ends the
//   connection counts as busy: a flood of connections that never start their handshake costs a
//   socket each, and its connections are the ones that make way.
// - Reports of single connections (accepted, handshake failed) are limited to a few a second.
// - Runs until cancelled (the stop signal's race); it returns by itself only when its listening
//   socket is broken, for a server that asks. Its cancellation, and that of a handshake under way,
//   is no accept or handshake failure: nothing is reported of it.

#include <fcntl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rt/awaitable.h"
#include "rt/sleep.h"
#include "tarnwick/api/connection_budget.h"
#include "tarnwick/api/tcp_peer.h"
#include "tarnwick/config/file.h"
#include "tarnwick/local_ips.h"

namespace tarnwick::state {
class Devices;
}

namespace tarnwick::api {

using Tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<Tcp::socket>;

// 127.0.0.1 and the port for local-only; the configured socket address for global.
Tcp::endpoint listen_endpoint(const config::file::Listener& listener);

// The peer as written in events: 127.0.0.1:5000 or [::1]:5000.
std::string addr_text(const Tcp::endpoint& addr);

// The addresses between braces, separated by commas, in the set's order (the traces' form).
std::string ips_text(const IpSet& addresses);

// What a server traces of its listener's life, each with its own target and texts.
struct ListenerEvents {
  void (*accepted_plain)(const Tcp::endpoint& peer);
  void (*nodelay_failed)();
  void (*serving_on)(const IpSet& addresses);
  void (*listening)();
  void (*accept_error)(const boost::system::error_code& e);
  void (*accepted_secure)(const Tcp::endpoint& peer);
  void (*handshake_failed)(const boost::system::error_code& e);
  void (*address_change)();
  void (*bind_failed)(const Tcp::endpoint& at, const boost::system::error_code& e,
                      std::chrono::milliseconds retry_in);
  // The connection budget's reports (connection_budget.h).
  ConnectionBudget::Events budget;
};

// The seams of the listener, for the servers' settings and for tests.
struct ListenerHooks {
  // The first address set of the leaf.
  std::function<std::vector<IpAddress>()> local_ips = get_local_ips;
  // Completes with the new address set once it differs from the one given.
  std::function<rt::awaitable<IpSet>(IpSet)> wait_ip_change = [](IpSet known) {
    // Named, then moved: g++ 12 destroys a temporary passed by value to a coroutine twice.
    IpSource source = query_local_ips;
    return tarnwick::wait_ip_change(std::move(known), std::chrono::seconds(3), std::move(source));
  };
  // Told the bound address after every bind (a test that asked for port 0 learns its port).
  std::function<void(const Tcp::endpoint&)> on_bound;
  // Told when the listener has been closed after an address change, before it binds again (a
  // test takes the address meanwhile, to make the re-bind fail).
  std::function<void()> on_unbound;
  // Given the server's connection budget once, before the first bind (a test waits until the
  // server counts a connection busy, rather than guess when it has read what makes it so).
  std::function<void(std::shared_ptr<const ConnectionBudget>)> on_budget;
  // The pause before the re-bind after an address change, where the server asks for one.
  std::function<rt::awaitable<void>(std::chrono::milliseconds)> pause =
      [](std::chrono::milliseconds length) { return rt::sleep(length); };
  // A TLS handshake that has not completed by then is abandoned and its connection closed.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Opens the descriptor kept in reserve for a full table: a descriptor, or -1 (a test fails it,
  // as when another thread takes the place the reserve has just given up).
  std::function<int()> open_reserve = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  // Runs `open`, which makes the listening socket, on the calling thread (a test makes it in a
  // network namespace of its own: the connections it accepts are in that namespace too).
  std::function<void(const std::function<void()>& open)> around_open =
      [](const std::function<void()>& open) { open(); };
};

// What a server does when the addresses change, after its old listener has closed.
struct AddressChangeOrder {
  // The connections accepted so far are closed, each once it is idle: a request in progress is
  // answered first. Their places are kept until their sockets close.
  bool close_connections = false;
  // Between the report of the change and the new leaf and bind, with nothing listening.
  std::chrono::milliseconds pause{0};
};

struct ListenerSpec {
  config::file::Security security = config::file::Security::TlsSelfSigned;
  Tcp::endpoint endpoint;
  std::string_view common_name;  // of the leaf certificate
  std::size_t max_connections;   // open at once, handshakes included
  AddressChangeOrder on_change = {};
  // A broken listening socket ends the listener (else its accepts are retried like any other).
  bool end_when_broken = false;
  // How long a client may take nothing of what waits for it (tcp_peer.h).
  std::chrono::milliseconds unacknowledged_limit = UNACKNOWLEDGED_LIMIT;
};

using Place = ConnectionBudget::Place;

// What a listener that cannot bind its address at start ends with (in use, not an address of
// this machine, not permitted); its server's task ends with it, which halts the service.
class CannotListen : public std::runtime_error {
 public:
  CannotListen(const Tcp::endpoint& at, const boost::system::error_code& e);
  const Tcp::endpoint& endpoint() const { return endpoint_; }
  // Why: start-up's advice depends on it (a port taken, or one the process may not bind).
  const boost::system::error_code& code() const { return code_; }

 private:
  Tcp::endpoint endpoint_;
  boost::system::error_code code_;
};

using PlainHandler = std::function<void(Tcp::socket socket, Tcp::endpoint peer, Place place)>;
using TlsHandler =
    std::function<void(std::shared_ptr<TlsStream> stream, Tcp::endpoint peer, Place place)>;

rt::awaitable<void> run_listener(std::shared_ptr<const state::Devices> devices, ListenerSpec spec,
                                 const ListenerEvents& events, ListenerHooks hooks,
                                 PlainHandler on_plain, TlsHandler on_tls);

}  // namespace tarnwick::api
