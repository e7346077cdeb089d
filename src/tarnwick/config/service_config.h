#pragma once

// The validated configuration that start-up hands to the registry and the API servers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/config/file.h"

namespace tarnwick::config {

// Size limits of the history tables in MiB; absent means unlimited, a present limit is never 0
// and at most MAX_MEGABYTES, so its byte count fits in 64 bits.
struct StorageLimits {
  static constexpr std::uint64_t MAX_MEGABYTES = UINT64_MAX / (1024 * 1024);

  std::optional<std::uint64_t> tracing = 32;
  std::optional<std::uint64_t> endpoints = 128;
  std::optional<std::uint64_t> topics_in = 128;
  std::optional<std::uint64_t> topics_out = 128;
  std::optional<std::uint64_t> logs = 128;
  std::optional<std::uint64_t> devices = 64;

  bool operator==(const StorageLimits&) const = default;
};

// Which devices may act as a bridge to further devices.
struct BridgePolicy {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Any {
    bool operator==(const Any&) const = default;
  };
  // Serials in the order of the file, duplicates kept; may be empty (then no device may bridge).
  struct Specific {
    std::vector<std::uint64_t> serials;
    bool operator==(const Specific&) const = default;
  };
  std::variant<None, Any, Specific> form;

  bool operator==(const BridgePolicy&) const = default;
};

// The REST API's settings: present only when the file has an [apis.http] table.
struct HttpSettings {
  file::HttpSocket socket;
  bool unsafe_inhibit_cors = false;  // permissive cross-origin mode

  bool operator==(const HttpSettings&) const = default;
};

struct ServiceConfig {
  StorageLimits storage;
  BridgePolicy bridges;
  file::SdkTcpSocket sdk;
  std::optional<HttpSettings> http;

  bool operator==(const ServiceConfig&) const = default;
};

// Validates the document and fills in the defaults. The first failing rule gives its message:
// a global listener with "insecure" security (socket API first, then REST API), then each storage
// limit in field order, then the bridge serials in file order.
std::expected<ServiceConfig, std::string> resolve(file::Config config);

// A device serial as written in the file: an optional "+" and one or more hexadecimal digits of
// a value below 2^64; leading zeros are allowed.
std::optional<std::uint64_t> parse_bridge_serial(std::string_view text);

}  // namespace tarnwick::config
