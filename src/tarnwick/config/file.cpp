/*
 * Turns TOML text into a Config, or into one Error that carries kind, path, message and position.
 * read_config parses the text and gives the root table to read_record, whose callback picks a
 * reader by field index; that reader does the same for its own table, down to single values.
 * Enumerations pass through read_form first, which yields the index of the chosen form and, where
 * the form carries data, the node and path to read next. Errors travel up through the callers
 * unchanged until read_config, which extends one message. The callbacks rely on the order of the
 * Field and Form arrays, so change both together.
 */
#include "tarnwick/config/file.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "tarnwick/config/mapping.h"

namespace tarnwick::config::file {
namespace {

// ---- single values ----

Result<std::uint16_t> read_port(const toml::node& node, const Path& at) {
  constexpr std::string_view wanted = "an integer from 0 to 65535";
  const auto* integer = node.as_integer();
  if (integer == nullptr) return wrong_type(at, node, wanted);
  const std::int64_t value = integer->get();
  // The range is checked on the 64-bit value, before narrowing: a cast alone would turn 65536 into
  // 0 and -1 into 65535. Port 0 is accepted.
  if (value < 0 || value > 65535) {
    return fail(ErrorKind::OutOfRange, at, node.source(),
                fmt::format("invalid value: integer `{}`, expected {}", value, wanted));
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::uint64_t> read_megabytes(const toml::node& node, const Path& at) {
  constexpr std::string_view wanted = "a non-negative integer";
  const auto* integer = node.as_integer();
  if (integer == nullptr) return wrong_type(at, node, wanted);
  // Must come before the cast to unsigned, which would turn -1 into 18446744073709551615.
  if (integer->get() < 0) {
    return fail(ErrorKind::InvalidValue, at, node.source(),
                fmt::format("invalid value: integer `{}`, expected {}", integer->get(), wanted));
  }
  return static_cast<std::uint64_t>(integer->get());
}

// Nothing is converted: the integer 1 and the string "true" are both refused as a wrong type.
Result<bool> read_bool(const toml::node& node, const Path& at) {
  const auto* boolean = node.as_boolean();
  if (boolean == nullptr) return wrong_type(at, node, "a boolean");
  return boolean->get();
}

// Takes decimal digits only, so an empty text, a sign or a space gives no value. Leading zeros are
// allowed: "00080" is 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap keeps long digit runs from overflowing. Once at 70000 the value stays there, since
    // the next step gives at least 700000 and is cut back again, so it still fails the check after
    // the loop.
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[ipv6]:port"; no host names, no scope ids.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:80" splits into "[::1]" and "80". With the port left out, "[::1]" splits into "[:" and
  // "1]", and parse_port refuses the latter.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // Copied into a string because inet_pton needs a terminated text, which a slice of a string_view
  // is not.
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
    return SocketAddr{boost::asio::ip::address_v6(bytes), *port};
  }
  boost::asio::ip::address_v4::bytes_type bytes{};
  // Without brackets only IPv4 is tried: "::1:80" leaves the host "::1", which fails here, as
  // "localhost" does.
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return SocketAddr{boost::asio::ip::address_v4(bytes), *port};
}

// Separates two faults: a node that is no string is WrongType, while a string that does not parse
// is AddressSyntax. A port above 65535 inside the string counts as the latter, not as OutOfRange.
Result<SocketAddr> read_socket_addr(const toml::node& node, const Path& at) {
  const auto* text = node.as_string();
  if (text == nullptr) return wrong_type(at, node, "a socket address string");
  auto addr = parse_socket_addr(text->get());
  if (!addr) {
    return fail(ErrorKind::AddressSyntax, at, node.source(),
                fmt::format("invalid socket address syntax: {}, expected an IPv4 address and port "
                            "(\"0.0.0.0:51837\") or an IPv6 address in brackets and port "
                            "(\"[::]:51837\")",
                            describe(node)));
  }
  return *addr;
}

Result<std::vector<std::string>> read_strings(const toml::node& node, const Path& at) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return wrong_type(at, node, "an array of strings");
  std::vector<std::string> strings;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::node& element = *array->get(i);
    const auto* text = element.as_string();
    // The path is extended by the index, so ["1", 2] is reported at element 1 and not at the array
    // as a whole.
    if (text == nullptr) return wrong_type(child(at, i), element, "a string");
    strings.push_back(text->get());
  }
  return strings;
}

// ---- the records of the document ----

// Assigns a successful read to `into`, or hands the error on.
template <class T, class U>
Status store(Result<T> read, U& into) {
  if (!read) return std::unexpected(std::move(read.error()));
  // U may be an optional of T, as for apis.http and the storage limits. The assignment then fills
  // it, which is how a given key differs from an absent one. After a failed read `into` keeps its
  // old value.
  into = std::move(*read);
  return {};
}

Result<Security> read_security(const toml::node& node, const Path& at) {
  // The flag tells whether a form carries data. A form without data may be written as a bare
  // string; one with data needs a table entry, so the bare string "local-only" is a wrong type for
  // a listener.
  static constexpr Form forms[] = {{"insecure", false}, {"tls-self-signed", false}};
  auto form = read_form(node, at, forms);
  if (!form) return std::unexpected(std::move(form.error()));
  return form->index == 0 ? Security::Insecure : Security::TlsSelfSigned;
}

Result<Listener> read_listener(const toml::node& node, const Path& at) {
  static constexpr Form forms[] = {{"local-only", true}, {"global", true}};
  static constexpr Field port[] = {{"port", Presence::Required}};
  static constexpr Field socket_addr[] = {{"socket_addr", Presence::Required}};
  // The second text, with the element count, is the one quoted when a positional array is too
  // short.
  static constexpr Record local_only{"struct variant Listener::LocalOnly",
                                     "struct variant Listener::LocalOnly with 1 element", port};
  static constexpr Record global{"struct variant Listener::Global",
                                 "struct variant Listener::Global with 1 element", socket_addr};
  auto form = read_form(node, at, forms);
  if (!form) return std::unexpected(std::move(form.error()));
  Listener listener;
  if (form->index == 0) {
    // The port starts without a value. That holds only because the field is Required: read_record
    // fails if neither a key nor an array element supplies it.
    Listener::LocalOnly value;
    // form->path already ends in the form's name, so a bad port is reported at
    // listener.local-only.port.
    auto read = read_record(*form->data, form->path, local_only,
                            [&](std::size_t, const toml::node& n, const Path& p) {
                              return store(read_port(n, p), value.port);
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    listener.form = value;
  } else {
    Listener::Global value;
    auto read = read_record(*form->data, form->path, global,
                            [&](std::size_t, const toml::node& n, const Path& p) {
                              return store(read_socket_addr(n, p), value.socket_addr);
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    listener.form = value;
  }
  return listener;
}

// Index 0 must stay security and 1 listener, as read_socket tests for them. Both are Defaulted, so
// an absent key, or an array as short as ["insecure"], leaves the member's initial value.
constexpr Field SOCKET_FIELDS[] = {{"security", Presence::Defaulted},
                                   {"listener", Presence::Defaulted}};

// [apis.sdk] and [apis.http] differ only in their description and default port.
template <class Socket>
Result<Socket> read_socket(const toml::node& node, const Path& at, std::string_view description) {
  // The default port comes from the initializers of the Socket type: 51837 for SdkTcpSocket, 4444
  // for HttpSocket.
  Socket socket;
  auto read = read_record(node, at, Record{description, description, SOCKET_FIELDS},
                          [&](std::size_t index, const toml::node& n, const Path& p) {
                            return index == 0 ? store(read_security(n, p), socket.security)
                                              : store(read_listener(n, p), socket.listener);
                          });
  if (!read) return std::unexpected(std::move(read.error()));
  return socket;
}

Result<Apis> read_apis(const toml::node& node, const Path& at) {
  // Optional differs from Defaulted in a positional array: [{}] is refused as too short because
  // http has no element, though a table may leave http out.
  static constexpr Field fields[] = {{"sdk", Presence::Defaulted}, {"http", Presence::Optional}};
  Apis apis;
  auto read = read_record(
      node, at, Record{"struct Apis", "struct Apis with 2 elements", fields},
      [&](std::size_t index, const toml::node& n, const Path& p) {
        return index == 0 ? store(read_socket<SdkTcpSocket>(n, p, "struct SdkTcpSocket"), apis.sdk)
                          : store(read_socket<HttpSocket>(n, p, "struct HttpSocket"), apis.http);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return apis;
}

Result<StorageLimit> read_storage_limit(const toml::node& node, const Path& at) {
  static constexpr Form forms[] = {{"unlimited", false}, {"fifo-megabytes", true}};
  auto form = read_form(node, at, forms);
  if (!form) return std::unexpected(std::move(form.error()));
  // Returns before form->data is used, which is read only for the form flagged as carrying data.
  if (form->index == 0) return StorageLimit{StorageLimit::Unlimited{}};
  auto megabytes = read_megabytes(*form->data, form->path);
  if (!megabytes) return std::unexpected(std::move(megabytes.error()));
  return StorageLimit{StorageLimit::FifoMegabytes{*megabytes}};
}

Result<Storage> read_storage(const toml::node& node, const Path& at) {
  static constexpr Field fields[] = {
      {"tracing", Presence::Optional},   {"endpoints", Presence::Optional},
      {"topics-in", Presence::Optional}, {"topics-out", Presence::Optional},
      {"logs", Presence::Optional},      {"devices", Presence::Optional}};
  Storage storage;
  // Runs parallel to `fields`: index 2 is the key topics-in and the member topics_in. A new limit
  // needs the same place in both arrays, or it is stored under the wrong name without an error.
  std::optional<StorageLimit>* members[] = {&storage.tracing,   &storage.endpoints,
                                            &storage.topics_in, &storage.topics_out,
                                            &storage.logs,      &storage.devices};
  auto read =
      read_record(node, at, Record{"struct Storage", "struct Storage with 6 elements", fields},
                  [&](std::size_t index, const toml::node& n, const Path& p) {
                    return store(read_storage_limit(n, p), *members[index]);
                  });
  if (!read) return std::unexpected(std::move(read.error()));
  return storage;
}

Result<AllowedBridges> read_allowed_bridges(const toml::node& node, const Path& at) {
  static constexpr Form forms[] = {{"none", false}, {"any", false}, {"specific", true}};
  auto form = read_form(node, at, forms);
  if (!form) return std::unexpected(std::move(form.error()));
  if (form->index == 0) return AllowedBridges{AllowedBridges::None{}};
  if (form->index == 1) return AllowedBridges{AllowedBridges::Any{}};
  // Serials are not checked here, so "" and "x" pass. An empty array gives Specific with no
  // serials, which does not compare equal to None.
  auto serials = read_strings(*form->data, form->path);
  if (!serials) return std::unexpected(std::move(serials.error()));
  return AllowedBridges{AllowedBridges::Specific{std::move(*serials)}};
}

Result<Experimental> read_experimental(const toml::node& node, const Path& at) {
  static constexpr Field fields[] = {{"unsafe-inhibit-cors", Presence::Defaulted},
                                     {"allowed-bridges", Presence::Optional}};
  Experimental experimental;
  auto read = read_record(
      node, at, Record{"struct Experimental", "struct Experimental with 2 elements", fields},
      [&](std::size_t index, const toml::node& n, const Path& p) {
        return index == 0 ? store(read_bool(n, p), experimental.unsafe_inhibit_cors)
                          : store(read_allowed_bridges(n, p), experimental.allowed_bridges);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return experimental;
}

}  // namespace

std::expected<Config, Error> read_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // The path is empty because no key has been reached yet. The description is copied since the
    // exception ends with this block.
    return fail(ErrorKind::Syntax, {}, error.source(), std::string(error.description()));
  }
  static constexpr Field fields[] = {{"apis", Presence::Required},
                                     {"experimental", Presence::Optional},
                                     {"storage", Presence::Optional}};
  Config config;
  auto read = read_record(root, {}, Record{"", "", fields},
                          [&](std::size_t index, const toml::node& n, const Path& p) {
                            switch (index) {
                              case 0:
                                return store(read_apis(n, p), config.apis);
                              case 1:
                                return store(read_experimental(n, p), config.experimental);
                              // Index 2 lands here; a fourth field needs a case of its own, or it
                              // would be read as storage.
                              default:
                                return store(read_storage(n, p), config.storage);
                            }
                          });
  if (!read) {
    Error error = std::move(read.error());
    // The one table a file must hold (an empty file holds none): say what is enough.
    if (error.kind == ErrorKind::MissingKey && error.path.empty()) {
      error.message +=
          ": the file needs an [apis] table; a line [apis.sdk] alone serves the socket API with "
          "its defaults";
    }
    return std::unexpected(std::move(error));
  }
  return config;
}

}  // namespace tarnwick::config::file
