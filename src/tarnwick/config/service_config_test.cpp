/*
 * Tests the path from TOML text to validated settings, and the parsing of bridge serials by
 * itself. Most cases go through resolve_text, which reads the text and resolves the result, so
 * they cover the file's spelling as well as the rules. Tables of inputs pair each document with
 * its exact message or value, because both the wording and the choice of the first error are part
 * of what is checked.
 */
#include "tarnwick/config/service_config.h"

#include <gtest/gtest.h>

#include "tarnwick/config/template.h"

namespace tarnwick::config {
namespace {

// The "read: " prefix keeps a reading error apart from a message of resolve, so a case whose
// document fails to parse cannot pass by accident.
std::expected<ServiceConfig, std::string> resolve_text(std::string_view toml) {
  auto document = file::read_config(toml);
  if (!document) return std::unexpected("read: " + document.error().message);
  return resolve(std::move(*document));
}

// The template leaves all settings commented out, with only the [apis.sdk] header active, so this
// compares the built-in defaults with what its text promises.
TEST(ServiceConfig, TemplateResolvesToTheDefaults) {
  auto config = resolve_text(CONFIG_TEMPLATE);
  ASSERT_TRUE(config.has_value()) << config.error();
  // The values follow member order: tracing, endpoints, topics_in, topics_out, logs, devices.
  EXPECT_EQ(config->storage, (StorageLimits{32, 128, 128, 128, 128, 64}));
  EXPECT_EQ(config->bridges, BridgePolicy{BridgePolicy::None{}});
  EXPECT_EQ(config->sdk.security, file::Security::TlsSelfSigned);
  EXPECT_EQ(config->sdk.listener, file::Listener{file::Listener::LocalOnly{51837}});
  EXPECT_FALSE(config->http.has_value());
}

TEST(ServiceConfig, RefusesWithTheFirstFailingRule) {
  // Cases with two faults pin the order of the rules: a zero limit loses to the insecure global
  // listener, and a bad serial loses to a zero limit. The upper bound comes from 2^64 / 2^20 =
  // 2^44 = 17592186044416, the first count whose bytes no longer fit, so the largest allowed is
  // one less. In the serial list "0x1" is named rather than "-1" because it stands first.
  const std::pair<const char*, const char*> cases[] = {
      {"[apis.sdk]\nsecurity = \"insecure\"\nlistener.global.socket_addr = \"0.0.0.0:1\"",
       "Invalid SDK setting. Refusing to serve globally with 'insecure' setting"},
      {"[apis.http]\nsecurity = \"insecure\"\nlistener.global.socket_addr = \"[::]:1\"",
       "Invalid Http setting. Refusing to serve globally with 'insecure' setting"},
      {"storage.logs.fifo-megabytes = 0\n"
       "[apis.sdk]\nsecurity = \"insecure\"\nlistener.global.socket_addr = \"0.0.0.0:1\"",
       "Invalid SDK setting. Refusing to serve globally with 'insecure' setting"},
      {"storage.tracing.fifo-megabytes = 0\n[apis]", "Cannot set 'tracing' limit to zero"},
      {"storage.endpoints.fifo-megabytes = 0\n[apis]", "Cannot set 'endpoints' limit to zero"},
      {"storage.topics-in.fifo-megabytes = 0\n[apis]", "Cannot set 'topics_in' limit to zero"},
      {"storage.topics-out.fifo-megabytes = 0\n[apis]", "Cannot set 'topics_out' limit to zero"},
      {"storage.logs.fifo-megabytes = 0\n[apis]", "Cannot set 'logs' limit to zero"},
      {"storage.devices.fifo-megabytes = 0\n[apis]", "Cannot set 'devices' limit to zero"},
      // Checked in field order, not in the order written.
      {"storage.devices.fifo-megabytes = 0\nstorage.tracing.fifo-megabytes = 0\n[apis]",
       "Cannot set 'tracing' limit to zero"},
      // Its byte count would not fit in 64 bits.
      {"storage.logs.fifo-megabytes = 17592186044416\n[apis]",
       "Cannot set 'logs' limit above 17592186044415 megabytes"},
      {"storage.topics-out.fifo-megabytes = 9223372036854775807\n[apis]",
       "Cannot set 'topics_out' limit above 17592186044415 megabytes"},
      {"experimental.allowed-bridges.specific = [\"1\", \"0x1\", \"-1\"]\n[apis]",
       "Incorrect Bridge Serial: '0x1', should be 64-bit hex value"},
      {"experimental.allowed-bridges.specific = [\"\"]\n[apis]",
       "Incorrect Bridge Serial: '', should be 64-bit hex value"},
      {"experimental.allowed-bridges.specific = [\" 1\"]\n[apis]",
       "Incorrect Bridge Serial: ' 1', should be 64-bit hex value"},
      {"storage.logs.fifo-megabytes = 0\nexperimental.allowed-bridges.specific = [\"x\"]\n[apis]",
       "Cannot set 'logs' limit to zero"},
  };
  for (const auto& [toml, message] : cases) {
    // Adds the document to any failure message, since the cases share the same assertions.
    SCOPED_TRACE(toml);
    auto config = resolve_text(toml);
    // Must stop the test on failure, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), message);
  }
}

TEST(ServiceConfig, ResolvesListenersLimitsBridgesAndCors) {
  // Sets a global listener without naming any security, which passes because the default is not
  // "insecure". The logs limit is the largest one accepted, the counterpart of the refused value
  // one higher in the test above.
  auto config = resolve_text(
      "[apis.sdk]\nlistener.global.socket_addr = \"0.0.0.0:51837\"\n"
      "[apis.http]\nsecurity = \"insecure\"\n"
      "[storage]\ntracing = \"unlimited\"\nlogs.fifo-megabytes = 17592186044415\n"
      "[experimental]\nunsafe-inhibit-cors = true\n"
      "allowed-bridges.specific = [\"27927AE08C5C829B\", \"+1f\", \"000000000000000000000001\", "
      "\"1\", \"ffffffffffffffff\"]\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  // "unlimited" shows up as nullopt, and the limits not mentioned keep their defaults.
  EXPECT_EQ(config->storage, (StorageLimits{std::nullopt, 128, 128, 128, 17592186044415, 64}));
  // "+1f" gives 0x1f, and the long run of zeros before a 1 gives 1. The second 1 comes from the
  // plain "1": duplicates stay, in file order.
  EXPECT_EQ(
      config->bridges,
      (BridgePolicy{BridgePolicy::Specific{{0x27927AE08C5C829B, 0x1f, 1, 1, 0xffffffffffffffff}}}));
  ASSERT_TRUE(config->http.has_value());
  EXPECT_EQ(config->http->socket.security, file::Security::Insecure);
  // The document gives the REST API no listener, so this is its default port, not the socket
  // API's.
  EXPECT_EQ(config->http->socket.listener, file::Listener{file::Listener::LocalOnly{4444}});
  EXPECT_TRUE(config->http->unsafe_inhibit_cors);

  // Without [apis.http] the cross-origin flag has nothing to go with.
  config = resolve_text("[apis]\n[experimental]\nunsafe-inhibit-cors = true\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_FALSE(config->http.has_value());

  // An empty table is enough to turn the REST API on, with the defaults for everything in it.
  config = resolve_text("[apis.http]\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->http, (HttpSettings{file::HttpSocket{}, false}));

  // An empty list of serials stays Specific and does not turn into None, though neither lets a
  // device bridge.
  const std::pair<const char*, BridgePolicy> bridges[] = {
      {"[apis]\n[experimental]", BridgePolicy{BridgePolicy::None{}}},
      {"[apis]\n[experimental]\nallowed-bridges = \"none\"", BridgePolicy{BridgePolicy::None{}}},
      {"[apis]\n[experimental]\nallowed-bridges = \"any\"", BridgePolicy{BridgePolicy::Any{}}},
      {"[apis]\n[experimental]\nallowed-bridges.specific = []",
       BridgePolicy{BridgePolicy::Specific{}}},
  };
  for (const auto& [toml, want] : bridges) {
    SCOPED_TRACE(toml);
    config = resolve_text(toml);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->bridges, want);
  }
}

// The limit is on the value, not the number of digits: sixteen F digits pass even behind many
// zeros, while a 1 followed by sixteen zeros is 2^64 and fails. A single plus sign is accepted but
// needs a digit after it, and spaces are refused.
TEST(ServiceConfig, BridgeSerialsAreSixtyFourBitHex) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"27927AE08C5C829B", 0x27927AE08C5C829B},
      {"27927ae08c5c829b", 0x27927AE08C5C829B},
      {"+0", 0},
      {"00000000000000000000FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFF},
      {"10000000000000000", std::nullopt},
      {"0x1", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1 ", std::nullopt},
      {"g", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_bridge_serial(text), want) << text;
  }
}

}  // namespace
}  // namespace tarnwick::config
