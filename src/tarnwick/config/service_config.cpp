/*
 * Checks a parsed configuration document and builds the settings the program runs with. resolve
 * starts from a ServiceConfig holding the defaults and overwrites what the document sets. The
 * listener checks come first, then the storage limits through resolve_limit, then the bridge
 * serials. The first failure returns its message alone, so a caller never sees half-resolved
 * settings.
 */
#include "tarnwick/config/service_config.h"

#include <fmt/format.h>

#include "icd/rest.h"

namespace tarnwick::config {
namespace {

// Only the combination is refused: "insecure" on a local listener passes, and so does a global
// listener with other security.
bool refuses_global_insecure(file::Security security, const file::Listener& listener) {
  return security == file::Security::Insecure &&
         std::holds_alternative<file::Listener::Global>(listener.form);
}

// One storage limit: absent keeps the default; "unlimited" lifts it.
std::expected<void, std::string> resolve_limit(std::string_view member,
                                               const std::optional<file::StorageLimit>& given,
                                               std::optional<std::uint64_t>& limit) {
  if (!given) return {};
  // Any form other than a megabyte count lifts the limit. An empty limit therefore means unlimited
  // here, whereas an empty given means the default stays.
  const auto* fifo = std::get_if<file::StorageLimit::FifoMegabytes>(&given->form);
  if (fifo == nullptr) {
    limit.reset();
    return {};
  }
  if (fifo->megabytes == 0) {
    return std::unexpected(fmt::format("Cannot set '{}' limit to zero", member));
  }
  // The limit becomes a byte count: past this it would wrap to a tiny limit.
  if (fifo->megabytes > StorageLimits::MAX_MEGABYTES) {
    return std::unexpected(fmt::format("Cannot set '{}' limit above {} megabytes", member,
                                       StorageLimits::MAX_MEGABYTES));
  }
  // Stored in megabytes as written; the check above only makes sure that a later conversion to
  // bytes fits.
  limit = fifo->megabytes;
  return {};
}

}  // namespace

std::optional<std::uint64_t> parse_bridge_serial(std::string_view text) {
  return tarnwick_api_icd::rest::parse_hex64(text);
}

std::expected<ServiceConfig, std::string> resolve(file::Config config) {
  ServiceConfig resolved;
  if (refuses_global_insecure(config.apis.sdk.security, config.apis.sdk.listener)) {
    return std::unexpected(
        "Invalid SDK setting. Refusing to serve globally with 'insecure' setting");
  }
  if (config.apis.http &&
      refuses_global_insecure(config.apis.http->security, config.apis.http->listener)) {
    return std::unexpected(
        "Invalid Http setting. Refusing to serve globally with 'insecure' setting");
  }

  if (config.storage) {
    const file::Storage& given = *config.storage;
    StorageLimits& limits = resolved.storage;
    // The names are those used in the messages, with an underscore where the file's keys have a
    // hyphen, as in topics-in. The pointers let the loop write straight into resolved.storage, and
    // the order of the entries decides which bad limit is reported.
    for (auto [member, from, into] : {
             std::tuple{"tracing", &given.tracing, &limits.tracing},
             std::tuple{"endpoints", &given.endpoints, &limits.endpoints},
             std::tuple{"topics_in", &given.topics_in, &limits.topics_in},
             std::tuple{"topics_out", &given.topics_out, &limits.topics_out},
             std::tuple{"logs", &given.logs, &limits.logs},
             std::tuple{"devices", &given.devices, &limits.devices},
         }) {
      if (auto ok = resolve_limit(member, *from, *into); !ok) return std::unexpected(ok.error());
    }
  }

  // A missing section is treated like an empty one, so the code below needs no second case.
  const file::Experimental experimental = config.experimental.value_or(file::Experimental{});
  if (experimental.allowed_bridges) {
    const auto& form = experimental.allowed_bridges->form;
    // Any form not handled here leaves the policy at None, the first alternative of its variant.
    if (std::holds_alternative<file::AllowedBridges::Any>(form)) {
      resolved.bridges.form = BridgePolicy::Any{};
    } else if (const auto* specific = std::get_if<file::AllowedBridges::Specific>(&form)) {
      // Collected in a local list first: one bad serial rejects the whole document.
      BridgePolicy::Specific serials;
      for (const std::string& text : specific->serials) {
        const auto serial = parse_bridge_serial(text);
        if (!serial) {
          return std::unexpected(
              fmt::format("Incorrect Bridge Serial: '{}', should be 64-bit hex value", text));
        }
        serials.serials.push_back(*serial);
      }
      resolved.bridges.form = std::move(serials);
    }
  }

  resolved.sdk = config.apis.sdk;
  // The cross-origin flag is carried over only together with the REST API's settings; without them
  // it is dropped.
  if (config.apis.http) {
    resolved.http = HttpSettings{*config.apis.http, experimental.unsafe_inhibit_cors};
  }
  return resolved;
}

}  // namespace tarnwick::config
