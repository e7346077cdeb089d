/*
 * Runs read_config over lists of TOML texts and checks either the whole Config or the kind, path
 * and message of the error; format_error and format_path are checked at the end. The helpers build
 * an expected Config from a default one and change one member, so each comparison also shows that
 * the other members kept their defaults. Refused texts go through expect_refused. The tests share
 * no mutable state and can run in any order.
 */
#include "tarnwick/config/file.h"

#include <gtest/gtest.h>

#include "tarnwick/config/template.h"

namespace tarnwick::config::file {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ErrorKind, outside the unnamed one below. The number counts from 0 in the order of the
// declaration: a MissingKey prints as "ErrorKind 2".
void PrintTo(ErrorKind kind, std::ostream* out) { *out << "ErrorKind " << static_cast<int>(kind); }

namespace {

using boost::asio::ip::make_address;

Listener local_only(std::uint16_t port) { return Listener{Listener::LocalOnly{port}}; }
// Builds the address with Asio's own parser, for IPv4 and IPv6 alike, so the expected value does
// not depend on the parsing in read_config. make_address throws on a malformed text.
Listener global(const char* ip, std::uint16_t port) {
  return Listener{Listener::Global{SocketAddr{make_address(ip), port}}};
}
StorageLimit fifo(std::uint64_t megabytes) {
  return StorageLimit{StorageLimit::FifoMegabytes{megabytes}};
}
const StorageLimit UNLIMITED{StorageLimit::Unlimited{}};

// Leaves http, experimental and storage absent, so a text that wrongly filled one of them would
// fail the comparison.
Config with_sdk(Security security, Listener listener) {
  Config config;
  config.apis.sdk = SdkTcpSocket{security, listener};
  return config;
}
// The sdk member keeps its defaults, since an absent [apis.sdk] reads like an empty one.
Config with_http(HttpSocket http) {
  Config config;
  config.apis.http = http;
  return config;
}
Config with_storage(Storage storage) {
  Config config;
  config.storage = storage;
  return config;
}
// An nullopt for `bridges` means that the key is absent. It is not equal to a present
// AllowedBridges::None, so the cases can tell the two apart.
Config with_experimental(bool cors, std::optional<AllowedBridges> bridges) {
  Config config;
  config.experimental = Experimental{cors, std::move(bridges)};
  return config;
}

struct Accepted {
  const char* toml;
  Config want;
};

TEST(ConfigFile, TemplateReadsAsTheDefaults) {
  auto config = read_config(CONFIG_TEMPLATE);
  // The assertion ends the test before *config is used on a failed read. The message after << is
  // evaluated only when the assertion fails, which matters because error() may not be called on a
  // config that holds a value.
  ASSERT_TRUE(config.has_value()) << format_error(config.error());
  // Equality needs experimental and storage to be absent: even an empty [storage] table in the
  // template would fill the optional and make the two differ.
  EXPECT_EQ(*config, Config{});
  // Config{} would follow a change of the defaults, so the values themselves are pinned here, with
  // the port as the literal 51837 and not as SDK_DEFAULT_PORT.
  EXPECT_EQ(config->apis.sdk.security, Security::TlsSelfSigned);
  EXPECT_EQ(config->apis.sdk.listener, local_only(51837));
  EXPECT_FALSE(config->apis.http.has_value());
}

TEST(ConfigFile, ReadsEveryFormOfEveryRecord) {
  // Filled in member order: tracing, endpoints, topics_in, topics_out, logs, devices. The numbers
  // 1 to 4 all differ, so a mix-up among the four middle limits shows. Two cases use this record,
  // one with named keys and one with a positional array.
  Storage six_limits{UNLIMITED, fifo(1), fifo(2), fifo(3), fifo(4), UNLIMITED};
  Storage tracing_only;
  tracing_only.tracing = UNLIMITED;
  Storage topics_in_only;
  // A limit of 0 is a valid reading at this stage. The case also shows that the key topics-in
  // fills the member topics_in.
  topics_in_only.topics_in = fifo(0);
  Storage largest;
  // The largest signed 64-bit integer, which is the highest value a TOML integer can have here; it
  // must come through the conversion to unsigned unchanged.
  largest.logs = fifo(9223372036854775807u);
  // The same record is written in several ways on purpose: as a table, with dotted keys, as an
  // inline table and as a positional array. An enumeration appears as a string and as a table with
  // one entry, and a form without data takes {} or [] as its content. The port "00080" reads as
  // 80, since leading zeros are allowed in the port of an address.
  const Accepted cases[] = {
      {"[apis]", Config{}},
      {"apis = {}", Config{}},
      {"[apis.sdk]", Config{}},
      {"[apis.sdk]\nsecurity = \"insecure\"", with_sdk(Security::Insecure, local_only(51837))},
      {"[apis.sdk]\nsecurity = { insecure = {} }", with_sdk(Security::Insecure, local_only(51837))},
      {"[apis.sdk]\nsecurity.insecure = []", with_sdk(Security::Insecure, local_only(51837))},
      {"[apis.sdk]\nlistener.local-only = { port = 8000 }",
       with_sdk(Security::TlsSelfSigned, local_only(8000))},
      {"[apis.sdk]\nlistener.local-only = [8000]",
       with_sdk(Security::TlsSelfSigned, local_only(8000))},
      {"[apis.sdk.listener.local-only]\nport = 8000",
       with_sdk(Security::TlsSelfSigned, local_only(8000))},
      {"apis = { sdk = { listener = { local-only = { port = 65535 } } } }",
       with_sdk(Security::TlsSelfSigned, local_only(65535))},
      {"[apis.sdk]\nlistener.local-only.port = 0",
       with_sdk(Security::TlsSelfSigned, local_only(0))},
      {"[apis.sdk]\nlistener.global = { socket_addr = \"0.0.0.0:51837\" }",
       with_sdk(Security::TlsSelfSigned, global("0.0.0.0", 51837))},
      {"[apis.sdk]\nlistener.global.socket_addr = \"[2001:db8::1]:443\"",
       with_sdk(Security::TlsSelfSigned, global("2001:db8::1", 443))},
      {"[apis.sdk]\nlistener.global = [\"[::]:00080\"]",
       with_sdk(Security::TlsSelfSigned, global("::", 80))},
      // A positional record ignores values after its last one.
      {"[apis]\nsdk = [\"insecure\", { local-only = [1234, \"ignored\"] }, 5]",
       with_sdk(Security::Insecure, local_only(1234))},
      {"[apis]\nsdk = [\"insecure\"]", with_sdk(Security::Insecure, local_only(51837))},
      {"[apis.http]", with_http(HttpSocket{})},
      {"apis = [{}, {}]", with_http(HttpSocket{})},
      {"[apis.http]\nsecurity = \"insecure\"\nlistener.global.socket_addr = \"1.2.3.4:1235\"",
       with_http(HttpSocket{Security::Insecure, global("1.2.3.4", 1235)})},
      {"[apis]\n[storage]", with_storage(Storage{})},
      {"[apis]\n[storage]\ntracing = \"unlimited\"", with_storage(tracing_only)},
      {"[apis]\n[storage]\ntopics-in.fifo-megabytes = 0", with_storage(topics_in_only)},
      {"[apis]\n[storage]\nlogs = { fifo-megabytes = 9223372036854775807 }", with_storage(largest)},
      {"[apis]\n[storage]\ntracing = \"unlimited\"\nendpoints.fifo-megabytes = 1\n"
       "topics-in.fifo-megabytes = 2\ntopics-out.fifo-megabytes = 3\nlogs.fifo-megabytes = 4\n"
       "devices.unlimited = {}",
       with_storage(six_limits)},
      {"apis = {}\nstorage = [\"unlimited\", {fifo-megabytes = 1}, {fifo-megabytes = 2}, "
       "{fifo-megabytes = 3}, {fifo-megabytes = 4}, \"unlimited\"]",
       with_storage(six_limits)},
      {"[apis]\n[experimental]", with_experimental(false, std::nullopt)},
      {"[apis]\n[experimental]\nunsafe-inhibit-cors = true", with_experimental(true, std::nullopt)},
      {"[apis]\n[experimental]\nallowed-bridges = \"none\"",
       with_experimental(false, AllowedBridges{AllowedBridges::None{}})},
      {"[apis]\n[experimental]\nallowed-bridges = \"any\"",
       with_experimental(false, AllowedBridges{AllowedBridges::Any{}})},
      {"[apis]\n[experimental]\nallowed-bridges.specific = []",
       with_experimental(false, AllowedBridges{AllowedBridges::Specific{}})},
      {"[apis]\n[experimental]\nallowed-bridges.specific = [\"27927AE08C5C829B\", \"\", \"x\"]",
       with_experimental(false,
                         AllowedBridges{AllowedBridges::Specific{{"27927AE08C5C829B", "", "x"}}})},
      {"apis = {}\nexperimental = [true, \"any\"]",
       with_experimental(true, AllowedBridges{AllowedBridges::Any{}})},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.toml);
    auto config = read_config(c.toml);
    // A refusal ends the whole test here, so later cases do not run, while a mere difference in
    // the record below lets the loop go on. SCOPED_TRACE adds the TOML text to either failure.
    ASSERT_TRUE(config.has_value()) << format_error(config.error());
    EXPECT_EQ(*config, c.want);
  }
}

// The path holds keys as strings and array positions as std::size_t, the two types of PathItem. A
// position is written std::size_t{1}, because a plain int would need a narrowing conversion, which
// the variant does not accept.
struct Refused {
  const char* toml;
  ErrorKind kind;
  std::vector<PathItem> path;
  const char* message_part = "";
};

// A function of its own, so that the assertion on has_value leaves only this call: the loop in the
// test goes on with the next text. That assertion also guards the calls of error() after it.
void expect_refused(const Refused& c) {
  SCOPED_TRACE(c.toml);
  auto config = read_config(c.toml);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, c.kind) << config.error().message;
  // Compared item by item, including the type of each item: the array position 0 is not equal to a
  // key "0". On a mismatch the actual path is printed in TOML notation.
  EXPECT_EQ(config.error().path, c.path) << format_path(config.error().path);
  // Looks for a part of the message only, so the cases can pin the names and expectations they
  // care about without fixing the full wording.
  EXPECT_NE(config.error().message.find(c.message_part), std::string::npos)
      << config.error().message;
}

// Shows which place an error points to. A missing key is reported at the record that lacks it, an
// unknown key at the key itself. An unknown form given as a string points to the enumeration, as
// "nowhere" does to listener, but one given as a table key includes that key, as with
// listener.elsewhere.
TEST(ConfigFile, RefusesWithTheKindAndPathOfTheFault) {
  using K = ErrorKind;
  const Refused cases[] = {
      {"",
       K::MissingKey,
       {},
       "missing key `apis`: the file needs an [apis] table; a line [apis.sdk]"},
      {"[experimental]", K::MissingKey, {}, "`apis`"},
      {"apis = ", K::Syntax, {}},
      {"[apis]\n[apis]", K::Syntax, {}},
      {"[apis.sdk]\nsecurity = \"insecure\"\nsecurity = \"insecure\"", K::Syntax, {}},
      // Every given key is read before a missing one is looked for.
      {"[api]",
       K::UnknownKey,
       {"api"},
       "unknown key `api`, expected one of `apis`, `experimental`, `storage`"},
      {"[experimental]\nunsafe-inhibit-cors = 1",
       K::WrongType,
       {"experimental", "unsafe-inhibit-cors"}},
      {"[apis]\n[other]", K::UnknownKey, {"other"}},
      {"[apis]\nhttp = false", K::WrongType, {"apis", "http"}, "struct HttpSocket"},
      {"apis = 5", K::WrongType, {"apis"}, "struct Apis"},
      {"apis = 1979-05-27T07:32:00Z", K::WrongType, {"apis"}, "struct Apis"},
      {"[apis]\nsdk = \"x\"", K::WrongType, {"apis", "sdk"}, "struct SdkTcpSocket"},
      {"[apis]\n[storage.x]", K::UnknownKey, {"storage", "x"}},
      {"apis = {}\nstorage = true", K::WrongType, {"storage"}, "struct Storage"},
      {"apis = {}\nexperimental = 1.5", K::WrongType, {"experimental"}, "struct Experimental"},
      {"apis = []",
       K::InvalidLength,
       {"apis"},
       "invalid length 0, expected struct Apis with 2 elements"},
      {"apis = [{}]", K::InvalidLength, {"apis"}, "struct Apis with 2 elements"},
      {"apis = {}\nstorage = []", K::InvalidLength, {"storage"}, "struct Storage with 6 elements"},
      {"apis = {}\nexperimental = [true]",
       K::InvalidLength,
       {"experimental"},
       "invalid length 1, expected struct Experimental with 2 elements"},
      {"[apis.sdk]\nlistener.local-only = {}",
       K::MissingKey,
       {"apis", "sdk", "listener", "local-only"},
       "missing key `port`"},
      {"[apis.sdk]\nlistener.global = {}",
       K::MissingKey,
       {"apis", "sdk", "listener", "global"},
       "missing key `socket_addr`"},
      {"[apis.sdk]\nlistener.local-only = []",
       K::InvalidLength,
       {"apis", "sdk", "listener", "local-only"},
       "struct variant Listener::LocalOnly with 1 element"},
      {"[apis.sdk]\nlistener.global = []",
       K::InvalidLength,
       {"apis", "sdk", "listener", "global"},
       "struct variant Listener::Global with 1 element"},
      {"[apis.sdk]\nlistener.local-only = 80",
       K::WrongType,
       {"apis", "sdk", "listener", "local-only"},
       "struct variant Listener::LocalOnly"},
      {"[apis.sdk]\nlistener.local-only = { port = 1, host = 2 }",
       K::UnknownKey,
       {"apis", "sdk", "listener", "local-only", "host"},
       "expected `port`"},
      {"[apis.sdk]\nlistener = \"local-only\"", K::WrongType, {"apis", "sdk", "listener"}},
      {"[apis.sdk]\nlistener = \"nowhere\"",
       K::UnknownForm,
       {"apis", "sdk", "listener"},
       "unknown form `nowhere`, expected one of `local-only`, `global`"},
      {"[apis.sdk]\nlistener.elsewhere = {}",
       K::UnknownForm,
       {"apis", "sdk", "listener", "elsewhere"}},
      {"[apis.sdk]\nlistener = {}", K::OneEntry, {"apis", "sdk", "listener"}, "found none"},
      {"[apis.sdk]\nlistener.local-only.port = 1\nlistener.global.socket_addr = \"0.0.0.0:1\"",
       K::OneEntry,
       {"apis", "sdk", "listener"},
       "found more than one"},
      {"[apis.sdk]\nlistener = 5", K::StringOrTableWanted, {"apis", "sdk", "listener"}},
      {"[apis.sdk]\nlistener = []", K::StringOrTableWanted, {"apis", "sdk", "listener"}},
      {"[apis.sdk]\nlistener.local-only.port = 65536",
       K::OutOfRange,
       {"apis", "sdk", "listener", "local-only", "port"}},
      {"[apis.sdk]\nlistener.local-only.port = -1",
       K::OutOfRange,
       {"apis", "sdk", "listener", "local-only", "port"}},
      {"[apis.sdk]\nlistener.local-only.port = \"80\"",
       K::WrongType,
       {"apis", "sdk", "listener", "local-only", "port"}},
      {"[apis.sdk]\nlistener.local-only = [1.5]",
       K::WrongType,
       {"apis", "sdk", "listener", "local-only", std::size_t{0}}},
      {"[apis.sdk]\nlistener.global.socket_addr = \"localhost:80\"",
       K::AddressSyntax,
       {"apis", "sdk", "listener", "global", "socket_addr"}},
      {"[apis.sdk]\nlistener.global.socket_addr = \"1.2.3.4\"",
       K::AddressSyntax,
       {"apis", "sdk", "listener", "global", "socket_addr"}},
      {"[apis.sdk]\nlistener.global.socket_addr = \"1.2.3.4:65536\"",
       K::AddressSyntax,
       {"apis", "sdk", "listener", "global", "socket_addr"}},
      {"[apis.sdk]\nlistener.global.socket_addr = \"01.2.3.4:80\"",
       K::AddressSyntax,
       {"apis", "sdk", "listener", "global", "socket_addr"}},
      {"[apis.sdk]\nlistener.global.socket_addr = \"::1:80\"",
       K::AddressSyntax,
       {"apis", "sdk", "listener", "global", "socket_addr"}},
      {"[apis.sdk]\nlistener.global.socket_addr = \"[::1]\"",
       K::AddressSyntax,
       {"apis", "sdk", "listener", "global", "socket_addr"}},
      {"[apis.sdk]\nlistener.global.socket_addr = \"[1.2.3.4]:80\"",
       K::AddressSyntax,
       {"apis", "sdk", "listener", "global", "socket_addr"}},
      {"[apis.sdk]\nlistener.global.socket_addr = \"1.2.3.4:+80\"",
       K::AddressSyntax,
       {"apis", "sdk", "listener", "global", "socket_addr"}},
      {"[apis.sdk]\nlistener.global.socket_addr = 80",
       K::WrongType,
       {"apis", "sdk", "listener", "global", "socket_addr"}},
      {"[apis.sdk]\nsecurity = \"TLS-Self-Signed\"",
       K::UnknownForm,
       {"apis", "sdk", "security"},
       "expected one of `insecure`, `tls-self-signed`"},
      {"[apis.sdk]\nSecurity = \"insecure\"",
       K::UnknownKey,
       {"apis", "sdk", "Security"},
       "expected one of `security`, `listener`"},
      {"[apis.sdk]\nsecurity.insecure = 5", K::WrongType, {"apis", "sdk", "security", "insecure"}},
      {"[apis.sdk]\nsecurity.insecure = [1]",
       K::WrongType,
       {"apis", "sdk", "security", "insecure"}},
      {"[apis.sdk]\nsecurity = 07:32:00", K::StringOrTableWanted, {"apis", "sdk", "security"}},
      {"[apis]\n[storage]\ntracing = 32", K::StringOrTableWanted, {"storage", "tracing"}},
      {"[apis]\n[storage]\ntracing = \"fifo-megabytes\"", K::WrongType, {"storage", "tracing"}},
      {"[apis]\n[storage]\ntracing = { fifo-megabytes = 1, unlimited = {} }",
       K::OneEntry,
       {"storage", "tracing"}},
      {"[apis]\n[storage]\nlogs.fifo-megabytes = -1",
       K::InvalidValue,
       {"storage", "logs", "fifo-megabytes"}},
      {"[apis]\n[storage]\nlogs.fifo-megabytes = 1.5",
       K::WrongType,
       {"storage", "logs", "fifo-megabytes"}},
      {"[apis]\n[storage]\nlogs.fifo-megabytes = 1979-05-27",
       K::WrongType,
       {"storage", "logs", "fifo-megabytes"}},
      {"[apis]\n[storage]\ntopics_in = \"unlimited\"",
       K::UnknownKey,
       {"storage", "topics_in"},
       "expected one of `tracing`, `endpoints`, `topics-in`, `topics-out`, `logs`, `devices`"},
      {"[apis]\n[storage]\nTracing = \"unlimited\"", K::UnknownKey, {"storage", "Tracing"}},
      {"[apis]\n[experimental]\nallowed-bridges = \"specific\"",
       K::WrongType,
       {"experimental", "allowed-bridges"}},
      {"[apis]\n[experimental]\nallowed-bridges = \"all\"",
       K::UnknownForm,
       {"experimental", "allowed-bridges"},
       "expected one of `none`, `any`, `specific`"},
      {"[apis]\n[experimental]\nallowed-bridges.specific = [\"1\", 2]",
       K::WrongType,
       {"experimental", "allowed-bridges", "specific", std::size_t{1}}},
      {"[apis]\n[experimental]\nallowed-bridges.specific = \"1\"",
       K::WrongType,
       {"experimental", "allowed-bridges", "specific"}},
      {"[apis]\n[experimental]\nunsafe-inhibit-cors = \"true\"",
       K::WrongType,
       {"experimental", "unsafe-inhibit-cors"}},
      {"[apis]\n[experimental]\nunsafe_inhibit_cors = true",
       K::UnknownKey,
       {"experimental", "unsafe_inhibit_cors"}},
  };
  for (const Refused& c : cases) expect_refused(c);
}

// The keys of a table are kept sorted by the TOML reader; faults are still found in the order
// in which they are written.
TEST(ConfigFile, FirstFaultInDocumentOrderWins) {
  // Each text holds two faults, and the expected one is written first. In the first case logs
  // precedes devices; a reader that went by sorted keys would meet devices first and report
  // UnknownForm instead. The second case swaps the lines and the result changes with them. The
  // order also holds across tables: [storage] written before [apis.sdk] is read first, although
  // apis sorts before storage.
  const Refused cases[] = {
      {"[apis]\n[storage]\nlogs = 1\ndevices = \"x\"",
       ErrorKind::StringOrTableWanted,
       {"storage", "logs"}},
      {"[apis]\n[storage]\ndevices = \"x\"\nlogs = 1",
       ErrorKind::UnknownForm,
       {"storage", "devices"}},
      {"[storage]\ntracing = 5\n[apis.sdk]\nsecurity = \"bad\"",
       ErrorKind::StringOrTableWanted,
       {"storage", "tracing"}},
      {"[zzz]\n[apis.sdk]\nsecurity = \"bad\"", ErrorKind::UnknownKey, {"zzz"}},
      {"[apis.sdk]\nsecurity = \"bad\"\n[zzz]",
       ErrorKind::UnknownForm,
       {"apis", "sdk", "security"}},
      {"[apis.sdk]\nlistener.local-only = { port = 99999, aaa = 1 }",
       ErrorKind::OutOfRange,
       {"apis", "sdk", "listener", "local-only", "port"}},
      {"[apis.sdk]\nlistener.local-only = { aaa = 1, port = 99999 }",
       ErrorKind::UnknownKey,
       {"apis", "sdk", "listener", "local-only", "aaa"}},
  };
  for (const Refused& c : cases) expect_refused(c);
}

TEST(ConfigFile, ErrorsShowPositionPathAndMessage) {
  auto config = read_config("[apis.sdk]\nlistener.local-only.port = 65536\n");
  ASSERT_FALSE(config.has_value());
  // The column is that of the value, not of the key: "listener.local-only.port = " takes 27
  // characters, so 65536 starts at column 28. The whole block is compared, including the
  // indentation and the final line break.
  EXPECT_EQ(format_error(config.error()),
            "  error at line 2, column 28, key `apis.sdk.listener.local-only.port`:\n"
            "    invalid value: integer `65536`, expected an integer from 0 to 65535\n");

  // A key without a value is a syntax error and has no path, so the text starts differently and
  // names no key. Only the beginning is compared, because the rest depends on the wording and
  // column given by the TOML library.
  config = read_config("[apis]\nx = \n");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().line, 2u);
  EXPECT_TRUE(format_error(config.error()).starts_with("  TOML syntax error at line 2, column"));

  // Keys are joined by dots, while an index follows in brackets without one. A hyphen needs no
  // quotes in a TOML key, so allowed-bridges stays bare.
  EXPECT_EQ(format_path({"experimental", "allowed-bridges", "specific", std::size_t{2}}),
            "experimental.allowed-bridges.specific[2]");
  // Quotes keep the path readable as TOML: without them the single key a.b would look like two
  // keys, and the empty key would leave nothing after the last dot.
  EXPECT_EQ(format_path({"storage", "a.b", ""}), "storage.'a.b'.''");
}

}  // namespace
}  // namespace tarnwick::config::file
