#include "tarnwick/api/rest/server.h"

#include "tarnwick/api/rest/instance.h"
#include "tarnwick/api/rest/session.h"
#include "tarnwick/api/server_reports.h"
#include "trace/trace.h"

namespace tarnwick::api::rest {
namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::api::rest";

// After an address change the old server is gone whole, its connections closed as they finish what
// they are doing, and the new one binds after a pause with nothing listening.
constexpr AddressChangeOrder ON_ADDRESS_CHANGE{.close_connections = true,
                                               .pause = std::chrono::seconds(3)};

// Connections and handshakes go untraced: an ordinary request leaves no trace.
const ListenerEvents EVENTS{
    .accepted_plain = [](const Tcp::endpoint&) {},
    .nodelay_failed = [] {},
    .serving_on =
        [](const IpSet& addresses) {
          TRACE_DEBUG("Serving API on these addresses", ("addrs", ips_text(addresses)));
        },
    .listening = [] { TRACE_INFO("Listening..."); },
    .accept_error =
        [](const boost::system::error_code& e) {
          TRACE_WARN("Listener accept error", ("e", e.message()));
        },
    .accepted_secure = [](const Tcp::endpoint&) {},
    .handshake_failed = [](const boost::system::error_code&) {},
    .address_change = [] { TRACE_INFO("IP addr change!"); },
    .bind_failed = ServerReports<TRACE_TARGET>::bind_failed,
    .budget = ServerReports<TRACE_TARGET>::BUDGET,
};

}  // namespace

rt::awaitable<void> serve(std::shared_ptr<state::Devices> devices, config::file::HttpSocket cfg,
                          bool decors) {
  ServeOptions defaults;
  return serve(std::move(devices), std::move(cfg), decors, std::move(defaults));
}

rt::awaitable<void> serve(std::shared_ptr<state::Devices> devices, config::file::HttpSocket cfg,
                          bool decors, ServeOptions options) {
  using config::file::Listener;
  using config::file::Security;
  auto instance = std::make_shared<Instance>();
  instance->api = build_api(decors);
  Context ctx{devices, decors};
  ctx.max_listen_streams = options.bounds.max_listen_streams;
  // One of each budget per server, whatever its address changes.
  ctx.exchanges = std::make_shared<ExchangeBudget>(options.bounds.device_call_bytes);
  instance->replies = std::make_shared<rt::ByteBudget>(options.bounds.reply_bytes);
  instance->ctx = std::make_shared<const Context>(std::move(ctx));
  instance->guard.tls = cfg.security == Security::TlsSelfSigned;
  instance->guard.decors = decors;
  if (const auto* local = std::get_if<Listener::LocalOnly>(&cfg.listener.form);
      local && cfg.security == Security::Insecure) {
    instance->guard.local_port = local->port;
  }
  instance->bounds = options.bounds;
  std::shared_ptr<const Instance> shared = instance;
  if (options.on_start) options.on_start(shared);
  // The server ends when its listening socket is broken.
  ListenerSpec spec{cfg.security,      listen_endpoint(cfg.listener),
                    COMMON_NAME,       options.bounds.max_connections,
                    ON_ADDRESS_CHANGE, true};
  spec.unacknowledged_limit = options.bounds.unacknowledged_limit;
  PlainHandler on_plain = [shared](Tcp::socket socket, Tcp::endpoint, Place place) {
    start_session(std::move(socket), shared, std::move(place));
  };
  TlsHandler on_tls = [shared](std::shared_ptr<TlsStream> stream, Tcp::endpoint, Place place) {
    start_session(std::move(stream), shared, std::move(place));
  };
  co_await run_listener(std::move(devices), spec, EVENTS, std::move(options.hooks),
                        std::move(on_plain), std::move(on_tls));
  // The API stays down until the service starts again; an insecure server ends without a word
  // beyond the accept error.
  if (cfg.security == Security::TlsSelfSigned) TRACE_INFO("Done I guess?");
}

}  // namespace tarnwick::api::rest
