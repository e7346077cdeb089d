#pragma once

// The configuration document as written, before validation: one record per table.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::config::file {

// A numeric socket address: an IPv4 address and port, or an IPv6 address in brackets and port.
struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  bool operator==(const SocketAddr&) const = default;
};

enum class Security {
  Insecure,       // "insecure": no encryption
  TlsSelfSigned,  // "tls-self-signed": TLS with a leaf signed by the service's own CA
};

struct Listener {
  // "local-only": connections from this machine only, on `port` of 127.0.0.1.
  struct LocalOnly {
    std::uint16_t port;
    bool operator==(const LocalOnly&) const = default;
  };
  // "global": listens on `socket_addr`.
  struct Global {
    SocketAddr socket_addr;
    bool operator==(const Global&) const = default;
  };
  std::variant<LocalOnly, Global> form;

  bool operator==(const Listener&) const = default;
};

inline constexpr std::uint16_t SDK_DEFAULT_PORT = 51837;
inline constexpr std::uint16_t HTTP_DEFAULT_PORT = 4444;

// [apis.sdk]: the socket API of the client libraries.
struct SdkTcpSocket {
  Security security = Security::TlsSelfSigned;
  Listener listener{Listener::LocalOnly{SDK_DEFAULT_PORT}};

  bool operator==(const SdkTcpSocket&) const = default;
};

// [apis.http]: the REST API.
struct HttpSocket {
  Security security = Security::TlsSelfSigned;
  Listener listener{Listener::LocalOnly{HTTP_DEFAULT_PORT}};

  bool operator==(const HttpSocket&) const = default;
};

struct Apis {
  SdkTcpSocket sdk;                // an absent [apis.sdk] reads like an empty one
  std::optional<HttpSocket> http;  // absent: no REST API

  bool operator==(const Apis&) const = default;
};

struct StorageLimit {
  // "unlimited": the table grows without bound.
  struct Unlimited {
    bool operator==(const Unlimited&) const = default;
  };
  // "fifo-megabytes": about `megabytes` MiB, oldest data dropped first. 0 is refused later.
  struct FifoMegabytes {
    std::uint64_t megabytes;
    bool operator==(const FifoMegabytes&) const = default;
  };
  std::variant<Unlimited, FifoMegabytes> form;

  bool operator==(const StorageLimit&) const = default;
};

// [storage]: an absent key means the table's default limit.
struct Storage {
  std::optional<StorageLimit> tracing;
  std::optional<StorageLimit> endpoints;
  std::optional<StorageLimit> topics_in;
  std::optional<StorageLimit> topics_out;
  std::optional<StorageLimit> logs;
  std::optional<StorageLimit> devices;

  bool operator==(const Storage&) const = default;
};

struct AllowedBridges {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Any {
    bool operator==(const Any&) const = default;
  };
  // Device serials in hexadecimal, as written; they are parsed when the configuration is resolved.
  struct Specific {
    std::vector<std::string> serials;
    bool operator==(const Specific&) const = default;
  };
  std::variant<None, Any, Specific> form;

  bool operator==(const AllowedBridges&) const = default;
};

struct Experimental {
  bool unsafe_inhibit_cors = false;
  std::optional<AllowedBridges> allowed_bridges;  // absent reads as "none"

  bool operator==(const Experimental&) const = default;
};

struct Config {
  Apis apis;
  std::optional<Experimental> experimental;
  std::optional<Storage> storage;

  bool operator==(const Config&) const = default;
};

enum class ErrorKind {
  Syntax,               // not TOML, including a key defined twice
  UnknownKey,           // a key that the record does not have
  MissingKey,           // `apis`, `port` or `socket_addr` absent
  WrongType,            // a value of another kind than the key expects
  InvalidValue,         // a negative `fifo-megabytes`
  OutOfRange,           // a `port` outside 0 to 65535
  UnknownForm,          // a string or table key that names no form of the enumeration
  OneEntry,             // an enumeration table with no entry or with more than one
  StringOrTableWanted,  // an enumeration given as a number, boolean, date-time or array
  AddressSyntax,        // a `socket_addr` that is not a numeric socket address
  InvalidLength,        // a positional array with too few values
};

// One step of the way to a value: a table key or an array index.
using PathItem = std::variant<std::string, std::size_t>;

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::vector<PathItem> path;  // keys and indices leading to the failing value
  std::string message;
  std::uint32_t line = 0;  // 1-based position in the text; 0 when unknown
  std::uint32_t column = 0;
};

// Maps a whole document onto the records. Keys are read in document order, so of several faults
// in one table the first one written is reported, and a missing required key only once every
// given key has been read.
std::expected<Config, Error> read_config(std::string_view text);

// The error as an indented block of lines, each ending in a line break.
std::string format_error(const Error& error);

// The path in TOML notation, e.g. apis.sdk.listener or experimental.allowed-bridges.specific[2].
std::string format_path(const std::vector<PathItem>& path);

}  // namespace tarnwick::config::file
