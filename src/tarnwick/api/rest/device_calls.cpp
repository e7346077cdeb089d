// Proxy and publish: a client's JSON goes to a connected device as wire bytes, by the schema the
// device declared, and is recorded in the history before it is sent. Every check that can refuse
// a request runs before anything is recorded or sent; after the record, only the device and its
// connection decide the outcome (or, once its client has gone, how long the call still waits on
// the device: api/abandoned_call.h), and the record stays whatever it is. Between the two, a call
// takes its ticket among the server's calls waiting on devices, and holds it to its end.

#include <nlohmann/json.hpp>

#include "icd/rest_bodies.h"
#include "tarnwick/api/proxy_seq.h"
#include "tarnwick/api/rest/api.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/uuid7.h"
#include "velloc_dyn/de.h"
#include "velloc_dyn/ser.h"

namespace tarnwick::api::rest {
namespace {

using tarnwick_api_icd::rest::ProxyRequest;
using tarnwick_api_icd::rest::ProxyResponseOk;
using tarnwick_api_icd::rest::PublishRequest;
using velloc_rpc::header::VarKey;
using velloc_rpc::host_client::RequestError;
using velloc_rpc::host_client::RpcFrame;
namespace foreign = tarnwick_api_icd::rest::foreign;
namespace standard_icd = velloc_rpc::standard_icd;

constexpr const char* CONNECTION_CLOSED = "Connection Closed";
constexpr const char* MALFORMED_RESPONSE = "Malformed response";

std::optional<velloc_schema::key::Key> parse_key(const std::string& text) {
  auto key = foreign::parse(foreign::Key{text});
  if (!key) return std::nullopt;
  return *key;
}

// WireError: response key: Key("9B65AF68D533B335"), sequence number: 7, response: "UnknownKey"
std::string device_error_message(const velloc_schema::key::Key& error_key, std::uint32_t seq_no,
                                 const standard_icd::WireError& e) {
  return "WireError: response key: " + foreign::debug_string(foreign::Key::from(error_key)) +
         ", sequence number: " + std::to_string(seq_no) +
         ", response: " + standard_icd::to_json_string(e);
}

// A call past the server's budget of calls waiting on devices.
HandlerError too_many_device_calls(const Context& ctx) {
  HandlerError e = ctx.bail(std::string(TOO_MANY_DEVICE_CALLS));
  e.status = 503;
  return e;
}

// A call checked against the device's stored record, with what it needs of the record and of its
// request from then on: a call may wait long on its device (one that never answers, or whose queue
// is full), its client there or gone, and the device's whole schema report, or the request's
// JSON, would be most of what it holds meanwhile, far past its share of the budget.
template <class Declared>
struct CheckedCall {
  std::uint64_t serial;
  Declared declared;  // the endpoint or topic
  std::vector<std::uint8_t> wire;
  std::uint32_t seq_no;
};

std::expected<CheckedCall<velloc_rpc::host_client::EndpointReport>, HandlerError> check_proxy(
    const Context& ctx, const std::string& devid, ProxyRequest req) {
  if (!parse_devid(devid)) return std::unexpected(ctx.bail("Bad device ID"));
  const auto req_key = parse_key(req.req_key);
  if (!req_key) return std::unexpected(ctx.bail("Bad request key"));
  const auto resp_key = parse_key(req.resp_key);
  if (!resp_key) return std::unexpected(ctx.bail("Bad response key"));
  auto device = check_device(ctx, devid);
  if (!device) return std::unexpected(std::move(device.error()));
  const auto* endpoint = find_endpoint(device->second.schema, req.path, *req_key, *resp_key);
  if (!endpoint) return std::unexpected(ctx.bail("Endpoint not found"));
  auto request = velloc_dyn::ser::to_stdvec_dyn(endpoint->req_ty, req.body);
  if (!request) return std::unexpected(ctx.bail("Malformed request body"));
  return CheckedCall<velloc_rpc::host_client::EndpointReport>{device->first.to_u64(), *endpoint,
                                                              std::move(*request), req.seq_no};
}

std::expected<CheckedCall<velloc_rpc::host_client::TopicReport>, HandlerError> check_publish(
    const Context& ctx, const std::string& devid, PublishRequest req) {
  if (!parse_devid(devid)) return std::unexpected(ctx.bail("Bad device ID"));
  const auto key = parse_key(req.topic_key);
  if (!key) return std::unexpected(ctx.bail("Bad request key"));
  auto device = check_device(ctx, devid);
  if (!device) return std::unexpected(std::move(device.error()));
  const auto* topic = find_topic(device->second.schema.topics_in, req.path, *key);
  if (!topic) return std::unexpected(ctx.bail("Endpoint not found"));
  auto message = velloc_dyn::ser::to_stdvec_dyn(topic->ty, req.body);
  if (!message) return std::unexpected(ctx.bail("Malformed request body"));
  return CheckedCall<velloc_rpc::host_client::TopicReport>{device->first.to_u64(), *topic,
                                                           std::move(*message), req.seq_no};
}

}  // namespace

rt::awaitable<HandlerResult> handle_proxy(std::shared_ptr<const Context> ctx, Params params) {
  auto checked = check_proxy(*ctx, params.devid, std::move(std::get<ProxyRequest>(params.body)));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::uint64_t serial = checked->serial;
  const velloc_rpc::host_client::EndpointReport& endpoint = checked->declared;
  const std::uint32_t seq_no = checked->seq_no;
  auto client = co_await ctx->devices->get_conn(serial);
  if (!client) co_return std::unexpected(ctx->bail("Connection not found"));
  const auto ticket = ctx->exchanges->try_take(checked->wire.size());
  if (!ticket) co_return std::unexpected(too_many_device_calls(*ctx));

  const velloc::Uuid pair_id = state::new_uuid_v7();
  RpcFrame frame{{VarKey(endpoint.req_key), device_seq_no(seq_no)}, std::move(checked->wire)};
  auto sent = co_await record_and_send(
      *client, std::move(frame), endpoint.resp_key,
      [&](const RpcFrame& f) {
        return ctx->devices->record_endpoint(serial, pair_id, endpoint.path, endpoint.req_key,
                                             seq_no, f.body);
      },
      params.calls.get());
  // Given up once its client had gone (only one that ended its sending side still reads this):
  // a wait that ended without a reply, as when the device's connection ends.
  if (!sent) co_return std::unexpected(ctx->bail(CONNECTION_CLOSED));
  auto& answer = *sent;
  if (!answer) {
    const RequestError& e = answer.error();
    switch (e.kind()) {
      case RequestError::Kind::DeviceError: {
        std::vector<std::uint8_t> encoded;
        velloc::ser::serialize_into(encoded, e.wire_error());
        co_await ctx->devices->record_endpoint(serial, pair_id, endpoint.path, client->error_key(),
                                               seq_no, std::move(encoded));
        co_return std::unexpected(
            ctx->bail(device_error_message(client->error_key(), seq_no, e.wire_error())));
      }
      case RequestError::Kind::Decode:
        co_return std::unexpected(
            ctx->bail("Velloc error: " + std::string(velloc::error::debug_name(e.decode_error()))));
      case RequestError::Kind::SeqNoInUse:
        // Another request on this device already waits under this number: its reply could not
        // be told from this one's, so nothing was recorded or sent.
        co_return std::unexpected(ctx->bail("Sequence number in use"));
      case RequestError::Kind::UnexpectedReply:
        co_return std::unexpected(ctx->bail(MALFORMED_RESPONSE));
      case RequestError::Kind::ConnectionClosed:
        break;
    }
    co_return std::unexpected(ctx->bail(CONNECTION_CLOSED));
  }
  // The wait matched the reply at the connection's key width; a reply wider than that must
  // still carry this endpoint's key at its own width.
  if (answer->header.key != VarKey(endpoint.resp_key)) {
    co_return std::unexpected(ctx->bail(MALFORMED_RESPONSE));
  }
  auto value = velloc_dyn::de::de_named_type(endpoint.resp_ty, answer->body);
  if (!value) co_return std::unexpected(ctx->bail(MALFORMED_RESPONSE));
  nlohmann::json body = std::move(value->first);
  co_await ctx->devices->record_endpoint(serial, pair_id, endpoint.path, endpoint.resp_key, seq_no,
                                         std::move(answer->body));
  co_return ctx->maybe_decors_resp(tarnwick_api_icd::rest::to_json(
      ProxyResponseOk{foreign::Key::from(endpoint.resp_key), seq_no, std::move(body)}));
}

rt::awaitable<HandlerResult> handle_publish(std::shared_ptr<const Context> ctx, Params params) {
  auto checked =
      check_publish(*ctx, params.devid, std::move(std::get<PublishRequest>(params.body)));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto client = co_await ctx->devices->get_conn(checked->serial);
  if (!client) co_return std::unexpected(ctx->bail("Connection not found"));
  const auto ticket = ctx->exchanges->try_take(checked->wire.size());
  if (!ticket) co_return std::unexpected(too_many_device_calls(*ctx));

  // History rows complete once committed: a database that makes room for writes holds up the
  // call, never a thread.
  co_await ctx->devices->record_topic_in(checked->serial, state::new_uuid_v7(), checked->declared,
                                         checked->wire);
  RpcFrame frame{{VarKey(checked->declared.key), device_seq_no(checked->seq_no)},
                 std::move(checked->wire)};
  const auto sent = co_await queue_publish(*client, std::move(frame), params.calls.get());
  // Given up once its client had gone, or the device's connection ended: the frame did not go.
  if (!sent || !*sent) co_return std::unexpected(ctx->bail(CONNECTION_CLOSED));
  co_return ctx->maybe_decors_resp("null");
}

}  // namespace tarnwick::api::rest
