#pragma once
// The endpoint table and the routing of a request to one of its entries.
//
//   EndpointTable table;
//   table.add({"handle_get_devices", Method::Get, "/api/devices", handle_get_devices, ...});
//   Route r = table.route("GET", "/api/devices/00FF/schemas");
//
// A path matches a template segment by segment, `{devid}` matching any one segment; the method
// then picks the entry. No matching template: 404 "Not Found"; a matching template without the
// method: 405 "Method Not Allowed" (and no Allow header); a bad segment: 400 "invalid path
// encoding". These errors never carry cross-origin headers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "icd/rest_bodies.h"
#include "rt/awaitable.h"
#include "tarnwick/api/rest/conventions.h"

namespace tarnwick::api {
class CallWatch;
}

namespace tarnwick::api::rest {

enum class Method { Get, Post, Options };

// The JSON record an endpoint takes as its body; the server reads it before the handler runs.
enum class BodyKind { None, Proxy, Publish };

using RequestBody = std::variant<std::monostate, tarnwick_api_icd::rest::ProxyRequest,
                                 tarnwick_api_icd::rest::PublishRequest>;

// What the server extracted from a request for its handler.
struct Params {
  std::string devid;      // the decoded `{devid}` segment, when the template has one
  std::string query;      // the raw query string, empty without one
  RequestBody body = {};  // the record of the entry's BodyKind
  // The request's websocket handshake headers, names in lower case, each occurrence on its own;
  // only HTTP/1.1 requests carry them (HTTP/2 has no upgrade).
  Headers handshake = {};
  // A device call's watch (abandoned_call.h), which the transport tells when the request's client
  // has gone: over HTTP/1.1 its connection closed or its sending side ended, over HTTP/2 its
  // stream reset or its connection ended. None for other requests, or where nobody can tell.
  std::shared_ptr<CallWatch> calls = nullptr;
};

using Handler =
    std::function<rt::awaitable<HandlerResult>(std::shared_ptr<const Context> ctx, Params params)>;

struct Entry {
  std::string_view operation_id;
  Method method;
  std::string_view path;  // the template, e.g. /api/devices/{devid}/schemas
  Handler handler;
  std::string_view summary;
  std::string_view description;
  BodyKind body = BodyKind::None;
  // Bytes of the server's reply budget the handler waits for before it runs: its largest reply,
  // for a handler whose reply can be large (0: it adds its reply once made, without waiting).
  std::size_t reply_reserve = 0;
  // The handler never suspends: it answers in the step that starts it, so cancelling its caller
  // can cut nothing short, and it runs within the caller whatever the transport (HandlerRun).
  bool answers_at_once = false;

  // The device calls (proxy, publish) are the entries that take a body: their transports watch
  // for their clients' end (Params::calls).
  bool calls_device() const { return body != BodyKind::None; }
};

struct Routed {
  const Entry* entry;
  Params params;
};
using Route = std::variant<Routed, HandlerError>;

class EndpointTable {
 public:
  // Throws std::invalid_argument for a malformed template or one that conflicts with an entry of
  // the same method.
  void add(Entry entry);

  std::size_t size() const { return entries_.size(); }
  const Entry& at(std::size_t i) const { return entries_[i].entry; }

  // `target` is the request target: the path and an optional query string.
  Route route(std::string_view method, std::string_view target) const;

 private:
  struct Compiled {
    Entry entry;
    std::vector<std::string> segments;  // "{devid}" stands for the variable
    std::optional<std::size_t> devid_at;
  };
  std::vector<Compiled> entries_;
};

std::string_view method_name(Method m);

}  // namespace tarnwick::api::rest
