// The REST conventions without a network: routing and its errors, the error body, preflight
// header sets, the Host and Origin guard, and query forms.

#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/logger.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <variant>

#include "tarnwick/api/rest/api.h"
#include "tarnwick/api/rest/instance.h"
#include "tarnwick/api/rest/path.h"

namespace tarnwick::api::rest {
namespace {

// Calls the network-free parts of the REST layer directly and compares what they return. The
// routing tests build a table with build_api or by hand, and check_routes turns each row into one
// EndpointTable::route call and checks which alternative of the Route it holds. The convention and
// guard tests compare whole replies, header lists and refusals, so the order of headers counts as
// well as their content. Two tests reach into the process itself: one forks, the other puts a pipe
// in place of standard error, and each has an order of steps that must be kept.
struct RouteCase {
  const char* method;
  const char* target;
  // Either the operation id and devid routed to, or the status and message of the refusal.
  const char* operation_id;
  // Must not be null in a row that routes, since it is compared with a std::string there; a
  // template without the variable takes "".
  const char* devid;
  // Read only for a refusal; rows that route leave 0 here and null in the message.
  unsigned status;
  const char* message;
};

// A non-null operation_id selects the routed branch. The ASSERTs return from this helper alone: a
// row with the wrong alternative skips the rows after it, while the calling test goes on.
void check_routes(const EndpointTable& table, std::initializer_list<RouteCase> cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Route r = table.route(c.method, c.target);
    if (c.operation_id) {
      // The streamed std::get runs only when the assertion fails, and then the variant does hold
      // the HandlerError, so it cannot throw.
      ASSERT_TRUE(std::holds_alternative<Routed>(r)) << std::get<HandlerError>(r).message;
      EXPECT_EQ(std::get<Routed>(r).entry->operation_id, c.operation_id);
      EXPECT_EQ(std::get<Routed>(r).params.devid, c.devid);
    } else {
      ASSERT_TRUE(std::holds_alternative<HandlerError>(r));
      const HandlerError& e = std::get<HandlerError>(r);
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.message, c.message);
      // The table built for the cross-origin mode passes through here too, with its 405 row: the
      // table's own refusals stay bare in both modes.
      EXPECT_TRUE(e.extra_headers.empty());
    }
  }
}

// The rows fix how a target is cut up. Empty segments do not count: `//api//devices?x=1` reaches
// the list, while `/api/devices//schemas` gets 404 instead of an empty devid. Segments are split
// before they are decoded, so `a%2Fb` stays one devid, "a/b". The router does not judge the
// devid's text ("not-hex" and "zz" route), but it refuses a literal `.` or `..` and the byte %FF,
// which cannot occur in UTF-8.
TEST(Routing, WithoutCrossOriginMode) {
  const Api api = build_api(false);
  EXPECT_EQ(api.table.size(), 8u);
  check_routes(
      api.table,
      {
          {"GET", "/api/devices", "handle_get_devices", "", 0, nullptr},
          {"GET", "/api/devices/", "handle_get_devices", "", 0, nullptr},
          {"GET", "//api//devices?x=1", "handle_get_devices", "", 0, nullptr},
          {"GET", "/api/devices/00ff/schemas", "handle_get_schemas", "00ff", 0, nullptr},
          {"GET", "/api/devices/%2B1F/schemas", "handle_get_schemas", "+1F", 0, nullptr},
          {"GET", "/api/devices/a%2Fb/schemas", "handle_get_schemas", "a/b", 0, nullptr},
          {"GET", "/api/devices/not-hex/schemas", "handle_get_schemas", "not-hex", 0, nullptr},
          {"GET", "/api/devices//schemas", nullptr, nullptr, 404, "Not Found"},
          {"GET", "/api", nullptr, nullptr, 404, "Not Found"},
          {"GET", "/api/devices/00ff", nullptr, nullptr, 404, "Not Found"},
          {"GET", "/api/devices/00ff/nothing", nullptr, nullptr, 404, "Not Found"},
          {"POST", "/api/devices", nullptr, nullptr, 405, "Method Not Allowed"},
          {"OPTIONS", "/api/devices", nullptr, nullptr, 405, "Method Not Allowed"},
          {"OPTIONS", "/api/devices/1/schemas", nullptr, nullptr, 405, "Method Not Allowed"},
          {"POST", "/api/devices/1/proxy", "handle_proxy", "1", 0, nullptr},
          {"POST", "/api/devices/zz/publish", "handle_publish", "zz", 0, nullptr},
          {"GET", "/api/devices/1/proxy", nullptr, nullptr, 405, "Method Not Allowed"},
          {"OPTIONS", "/api/devices/1/publish", nullptr, nullptr, 405, "Method Not Allowed"},
          {"GET", "/api/./devices", nullptr, nullptr, 400, "invalid path encoding"},
          {"GET", "/api/devices/../devices", nullptr, nullptr, 400, "invalid path encoding"},
          {"GET", "/api/devices/%FF/schemas", nullptr, nullptr, 400, "invalid path encoding"},
          // Decoded dots are a name like any other.
          {"GET", "/api/devices/%2E%2E/schemas", "handle_get_schemas", "..", 0, nullptr},
          {"GET", "/api/devices/7/listen?path=a", "handle_listen", "7", 0, nullptr},
          {"POST", "/api/devices/7/listen", nullptr, nullptr, 405, "Method Not Allowed"},
      });
}

// The entry at index i has its OPTIONS twin at i + 8, so the body checks below depend on this
// order; a new endpoint shifts their indices.
TEST(Routing, CrossOriginModeAddsTheTwinsAfterTheEndpoints) {
  const Api api = build_api(true);
  const char* order[] = {"handle_get_devices",
                         "handle_get_schemas",
                         "handle_get_logs",
                         "handle_get_logs_range",
                         "handle_get_topics",
                         "handle_proxy",
                         "handle_publish",
                         "handle_listen",
                         "handle_get_devices_options",
                         "handle_get_schemas_options",
                         "handle_get_logs_options",
                         "handle_get_logs_range_options",
                         "handle_get_topics_options",
                         "handle_proxy_options",
                         "handle_publish_options",
                         "handle_listen_options"};
  // Has to stop the test on a mismatch: at(i) indexes the vector unchecked, and the loop would
  // read past its end if the table were shorter.
  ASSERT_EQ(api.table.size(), std::size(order));
  for (std::size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(api.table.at(i).operation_id, order[i]);
  }
  // Only the two POST endpoints take a body.
  EXPECT_EQ(api.table.at(5).body, BodyKind::Proxy);
  EXPECT_EQ(api.table.at(6).body, BodyKind::Publish);
  EXPECT_EQ(api.table.at(2).body, BodyKind::None);
  // Index 13 is 5 + 8, the proxy's twin. It takes no body, so calls_device() is false for it
  // although its path is that of a device call.
  EXPECT_EQ(api.table.at(13).body, BodyKind::None);
  check_routes(
      api.table,
      {
          {"OPTIONS", "/api/devices", "handle_get_devices_options", "", 0, nullptr},
          {"OPTIONS", "/api/devices/zz/schemas", "handle_get_schemas_options", "zz", 0, nullptr},
          {"OPTIONS", "/api/devices/zz/proxy", "handle_proxy_options", "zz", 0, nullptr},
          {"OPTIONS", "/api/devices/zz/publish", "handle_publish_options", "zz", 0, nullptr},
          {"OPTIONS", "/api/devices/zz/listen", "handle_listen_options", "zz", 0, nullptr},
          {"POST", "/api/devices", nullptr, nullptr, 405, "Method Not Allowed"},
      });
}

// One template may serve several methods, but only once for each. The malformed ones are a
// template without its leading slash, one with an empty segment (which a request may have, a
// template not), and one with a variable other than `{devid}`.
TEST(Routing, RefusesConflictingOrMalformedTemplates) {
  EndpointTable table;
  // An empty function is enough, as nothing here invokes a handler.
  const Handler none;
  table.add({"a", Method::Get, "/x/{devid}", none, {}, {}});
  table.add({"b", Method::Post, "/x/{devid}", none, {}, {}});
  EXPECT_THROW(table.add({"c", Method::Get, "/x/{devid}", none, {}, {}}), std::invalid_argument);
  EXPECT_THROW(table.add({"d", Method::Get, "x", none, {}, {}}), std::invalid_argument);
  EXPECT_THROW(table.add({"e", Method::Get, "/x//y", none, {}, {}}), std::invalid_argument);
  EXPECT_THROW(table.add({"f", Method::Get, "/{serial}", none, {}, {}}), std::invalid_argument);
  // Only "a" and "b" are in: an add that throws leaves no entry behind.
  EXPECT_EQ(table.size(), 2u);
}

TEST(Conventions, ErrorBodyIsIndentedWithTheIdFirst) {
  const Reply r = render_error(HandlerError{400, "Bad \"device\" ID", {{"X-A", "1"}}}, "abc");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "{\n  \"request_id\": \"abc\",\n  \"message\": \"Bad \\\"device\\\" ID\"\n}");
  // The error's own headers come first, then the content type, then the request id, which is the
  // same one the body names.
  const Headers want{{"X-A", "1"}, {"content-type", "application/json"}, {"x-request-id", "abc"}};
  EXPECT_EQ(r.headers, want);
}

TEST(Conventions, RequestIdsAreFreshVersion4Uuids) {
  const std::string a = new_request_id();
  const std::string b = new_request_id();
  EXPECT_NE(a, b);
  // Stops the test on another length, because fixed positions are indexed below. 36 is 32
  // hexadecimal digits and four dashes.
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  // The third group starts at index 14 with the version digit; the fourth starts at 19, where the
  // variant's leading bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
}

// Ids are drawn for many requests at once: none repeats across draws, nor in the child of a fork
// (which, without its own draw, would hand out the very ids its parent hands out next).
TEST(Conventions, RequestIdsDoNotRepeatAcrossDrawsOrAFork) {
  // Filled before the fork, so that the child starts with whatever state the parent's generator
  // has by then, and kept to compare the child's id with the earlier ones.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(new_request_id()).second);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_request_id();
    const bool sent = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    // Leaves without exit handlers or a flush of inherited stdio buffers, and never returns into
    // the test runner, which would otherwise go on in two processes.
    std::_Exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child(36, '\0');
  // The parent has closed its write end by now, so a child that ends without writing gives 0 here
  // rather than a read that waits forever. An id of 36 bytes is below the pipe's atomic write size
  // and arrives in one piece.
  const ssize_t got = ::read(fds[0], from_child.data(), from_child.size());
  ::close(fds[0]);
  int status = 0;
  // The child is reaped before its output is judged, so a failed check on `got` leaves no zombie.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 36);
  // Drawn after the fork: it is the id that would equal the child's if both went on from the same
  // state.
  const std::string next = new_request_id();
  EXPECT_NE(from_child, next);
  EXPECT_EQ(seen.count(from_child), 0u);
}

// The request logger's lines reach standard error once the instance that made it is gone, as
// when a connection outlives its instance.
TEST(Conventions, TheRequestLoggerWritesItsLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard error for the restore below. Nothing between the two may return early,
  // so no ASSERT belongs there: descriptor 2 would stay on the pipe for the tests that follow.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  {
    const Api api = build_api(false);
    api.logger->critical("handler {} failed: {}", "handle_test", "a cause");
    api.logger->flush();
  }
  // The logger's own thread writes the line: waited for, 10 s at most.
  std::string got;
  pollfd p{fds[0], POLLIN, 0};
  // The line may come in pieces, so reading goes on until a newline; a poll that times out or
  // fails ends the loop, and the check at the end then shows what did arrive.
  while (got.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) == 1) {
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[0]);
  EXPECT_NE(got.find("[critical] handler handle_test failed: a cause"), std::string::npos) << got;
}

TEST(Conventions, CrossOriginHeadersOnlyInTheMode) {
  // The null stands for the device registry, which these helpers do not need: they only build
  // headers and replies.
  const Context off{nullptr, false};
  const Context on{nullptr, true};
  EXPECT_TRUE(off.bail("x").extra_headers.empty());
  EXPECT_EQ(on.bail("x").extra_headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(off.maybe_decors_resp("[]").headers, (Headers{{"content-type", "application/json"}}));
  EXPECT_EQ(on.maybe_decors_resp("[]").headers,
            (Headers{{"content-type", "application/json"}, {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_TRUE(off.maybe_decors_get_options().empty());
  EXPECT_TRUE(off.maybe_decors_post_options().empty());
  const std::string allow =
      "Accept-Encoding, Connection, Host, Origin, Referer, Sec-Fetch-Dest, Sec-Fetch-Mode, "
      "Sec-Fetch-Site, User-Agent, Content-Type";
  EXPECT_EQ(on.maybe_decors_get_options(),
            (Headers{{"Access-Control-Allow-Origin", "*"},
                     {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                     {"Access-Control-Allow-Headers", allow},
                     {"Access-Control-Max-Age", "86400"}}));
  // Index 1 is the methods header, the second in the list compared in full above.
  EXPECT_EQ(on.maybe_decors_post_options()[1].value, "POST, OPTIONS");
  const Reply p = preflight(on.maybe_decors_get_options());
  EXPECT_EQ(p.status, 204u);
  EXPECT_TRUE(p.body.empty());
}

TEST(Guard, HostAndOriginChecks) {
  // No row expects Other, so a refusal whose message was reworded fails its row.
  enum Verdict { Pass, HostRefused, OriginRefused, Other };
  struct Case {
    Guard guard;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    Verdict verdict;
    bool host_optional = false;  // an HTTP/1.0 request
  };
  // Without a local port any Host passes, even "anything"; the Origin must still match, with https
  // as its scheme.
  const Guard tls{true, std::nullopt, false};
  const Guard local{false, 8080, false};
  // The cross-origin mode lifts the Origin check only: a foreign Host is refused as before.
  const Guard local_decors{false, 8080, true};
  const Case cases[] = {
      {tls, "127.0.0.1:4444", std::nullopt, Pass},
      {tls, "127.0.0.1:4444", "https://127.0.0.1:4444", Pass},
      {tls, "127.0.0.1:4444", "http://127.0.0.1:4444", OriginRefused},
      {tls, "127.0.0.1:4444", "https://example.com", OriginRefused},
      {tls, "127.0.0.1:4444", "null", OriginRefused},
      {tls, std::nullopt, "https://127.0.0.1:4444", OriginRefused},
      {tls, "anything", std::nullopt, Pass},
      {local, "127.0.0.1:8080", std::nullopt, Pass},
      {local, "LocalHost:8080", "http://localhost:8080", Pass},
      // The listener's names without the port, and no Host from an HTTP/1.0 client.
      {local, "127.0.0.1", std::nullopt, Pass},
      {local, "localhost", "http://localhost", Pass},
      {local, std::nullopt, std::nullopt, Pass, true},
      {local, std::nullopt, "http://127.0.0.1:8080", OriginRefused, true},
      {local, "127.0.0.1", "http://127.0.0.1:8080", OriginRefused},
      {local, "localhost:8081", std::nullopt, HostRefused},
      {local, "127.0.0.1:", std::nullopt, HostRefused},
      {local, "127.0.0.10", std::nullopt, HostRefused},
      {local, "localhost.example:8080", std::nullopt, HostRefused},
      {local, "rebound.example:8080", std::nullopt, HostRefused},
      {local, std::nullopt, std::nullopt, HostRefused},
      {local, "127.0.0.1:8080", "http://other.example", OriginRefused},
      {local_decors, "127.0.0.1:8080", "http://other.example", Pass},
      {local_decors, "evil:8080", std::nullopt, HostRefused},
  };
  for (const Case& c : cases) {
    Incoming in{"GET", "/", c.host, c.origin};
    in.host_optional = c.host_optional;
    const auto r = guard_refusal(c.guard, in);
    // Both refusals have status 403, so the message is what tells them apart.
    const Verdict got = !r                                             ? Pass
                        : r->message == "Host not allowed"             ? HostRefused
                        : r->message == "Cross-origin request refused" ? OriginRefused
                                                                       : Other;
    EXPECT_EQ(got, c.verdict) << c.host.value_or("(none)") << " " << c.origin.value_or("(none)");
    // A row that passes has no status; 403 stands in for it, so that this checks refusals only.
    EXPECT_EQ(r ? r->status : 403u, 403u);
  }
}

// An escape that is cut short or not hexadecimal stays as it is (`%zz`, `%4`), and hexadecimal
// digits may be of either case. A plus sign becomes a blank only on request, as query forms need
// and paths must not.
TEST(Paths, PercentDecodingLeavesBadEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pieces are split at `&` and `=` before decoding. The empty piece between the two `&` gives no
  // pair, while `flag`, which has no `=`, gives one with an empty value.
  EXPECT_EQ(read_query_form("count=2&&path=a%2Fb+c&flag"),
            (Pairs{{"count", "2"}, {"path", "a/b c"}, {"flag", ""}}));
  EXPECT_EQ(query_error("missing field `count`").message,
            "unable to parse query string: missing field `count`");
}

}  // namespace
}  // namespace tarnwick::api::rest
