// Proxy and publish: a client's request or message goes to a device as it was sent, after the
// checks against what the registry knows of the device, and recorded in the history before it is
// sent. Every failure is a reply; nothing here is logged. A call whose client has gone gives up
// waiting on its device in the end (api/abandoned_call.h), and has no reply.
//
// The order of the checks is part of the behaviour: a proxy checks the connection before the
// endpoint and the body, a publish checks the topic and the body before the connection.

#include <nlohmann/json.hpp>

#include "tarnwick/api/proxy_seq.h"
#include "tarnwick/api/tarnsock/dispatch.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/uuid7.h"
#include "velloc_dyn/de.h"

namespace tarnwick::api::tarnsock {
namespace {

using namespace tarnwick_api_icd::tarnsock;
using velloc_rpc::host_client::RequestError;
using velloc_rpc::host_client::RpcFrame;

constexpr const char* DEVICE_NOT_FOUND = "Device not found";
constexpr const char* CONNECTION_NOT_FOUND = "Connection not found";
constexpr const char* ENDPOINT_NOT_FOUND = "Endpoint not found";
constexpr const char* TOPIC_NOT_FOUND = "Topic not found";
constexpr const char* MALFORMED_BODY = "Malformed request body";
constexpr const char* CONNECTION_CLOSED = "Connection Closed";
constexpr const char* BAD_RESPONSE = "Bad Response";
constexpr const char* SEQ_NO_IN_USE = "Sequence number in use";
constexpr const char* DEVICE_UNREADABLE = "Unable to read the device from storage";

bool body_matches(const velloc_schema::schema::owned::OwnedNamedType& ty,
                  const std::vector<std::uint8_t>& body) {
  return velloc_dyn::de::de_named_type(ty, body).has_value();
}

ProxyResponse hub_error(std::string reason) { return ProxyResponse{HubError{std::move(reason)}}; }
PublishResponse publish_failed(std::string reason) {
  return PublishResponse{PublishFailed{std::move(reason)}};
}

// What the registry holds of a device: its stored schema report (none for an unknown device) and
// its live client. The report comes from the connection's cache while the device keeps the
// connection it was read under; else from the device's record. The outcome is the one of reading
// the record first: a device without a record has no live client.
struct Known {
  std::shared_ptr<const SchemaCache::Report> schema;
  std::optional<velloc_rpc::host_client::HostClient> client;
  bool unreadable = false;  // the record could not be read: neither of the above
};

rt::awaitable<Known> known(const DispatchContext& ctx, std::uint64_t serial) {
  Known k;
  k.client = co_await ctx.devices->get_conn(serial);
  if (k.client) k.schema = ctx.schemas->find(serial, k.client->connection_token());
  if (k.schema) co_return k;
  auto device = ctx.devices->try_get_device(state::Serial64::from_u64(serial));
  if (!device || !*device) {
    k.unreadable = !device;
    k.client.reset();
    co_return k;
  }
  k.schema = std::make_shared<const SchemaCache::Report>(std::move((*device)->schema));
  if (k.client) ctx.schemas->put(serial, k.client->connection_token(), k.schema);
  co_return k;
}

// Nothing when the call was given up.
rt::awaitable<std::optional<ProxyResponse>> proxy(const DispatchContext& ctx, ProxyRequest req) {
  Known k = co_await known(ctx, req.serial);
  if (k.unreadable) co_return hub_error(DEVICE_UNREADABLE);
  if (!k.schema) co_return hub_error(DEVICE_NOT_FOUND);
  auto& client = k.client;
  if (!client) co_return hub_error(CONNECTION_NOT_FOUND);
  const auto* endpoint = find_endpoint(*k.schema, req.path, req.req_key, req.resp_key);
  if (!endpoint) co_return hub_error(ENDPOINT_NOT_FOUND);
  if (!body_matches(endpoint->req_ty, req.body)) co_return hub_error(MALFORMED_BODY);

  const velloc::Uuid pair_id = state::new_uuid_v7();
  RpcFrame frame{{velloc_rpc::header::VarKey(req.req_key), device_seq_no(req.seq_no)},
                 std::move(req.body)};
  auto sent = co_await record_and_send(
      *client, std::move(frame), req.resp_key,
      [&](const RpcFrame& f) {
        return ctx.devices->record_endpoint(req.serial, pair_id, endpoint->path, req.req_key,
                                            req.seq_no, f.body);
      },
      ctx.calls.get());
  if (!sent) co_return std::nullopt;
  auto& answer = *sent;
  if (answer) {
    co_await ctx.devices->record_endpoint(req.serial, pair_id, endpoint->path, req.resp_key,
                                          req.seq_no, answer->body);
    co_return ProxyResponse{DeviceReply{req.resp_key, req.seq_no, std::move(answer->body)}};
  }
  const RequestError& e = answer.error();
  switch (e.kind()) {
    case RequestError::Kind::DeviceError: {
      std::vector<std::uint8_t> encoded;
      velloc::ser::serialize_into(encoded, e.wire_error());
      co_await ctx.devices->record_endpoint(req.serial, pair_id, endpoint->path,
                                            client->error_key(), req.seq_no, std::move(encoded));
      co_return ProxyResponse{DeviceErrorReply{client->error_key(), req.seq_no, e.wire_error()}};
    }
    case RequestError::Kind::Decode:
      co_return hub_error("Velloc error: " +
                          std::string(velloc::error::debug_name(e.decode_error())));
    case RequestError::Kind::UnexpectedReply:
      co_return hub_error(BAD_RESPONSE);
    case RequestError::Kind::SeqNoInUse:
      co_return hub_error(SEQ_NO_IN_USE);
    case RequestError::Kind::ConnectionClosed:
      break;
  }
  co_return hub_error(CONNECTION_CLOSED);
}

// Nothing when the call was given up.
rt::awaitable<std::optional<PublishResponse>> publish(const DispatchContext& ctx,
                                                      PublishRequest req) {
  Known k = co_await known(ctx, req.serial);
  if (k.unreadable) co_return publish_failed(DEVICE_UNREADABLE);
  if (!k.schema) co_return publish_failed(DEVICE_NOT_FOUND);
  const auto* topic = find_topic(k.schema->topics_in, req.path, req.topic_key);
  if (!topic) co_return publish_failed(TOPIC_NOT_FOUND);
  if (!body_matches(topic->ty, req.body)) co_return publish_failed(MALFORMED_BODY);
  auto& client = k.client;
  if (!client) co_return publish_failed(CONNECTION_NOT_FOUND);

  co_await ctx.devices->record_topic_in(req.serial, state::new_uuid_v7(), *topic, req.body);
  RpcFrame frame{{velloc_rpc::header::VarKey(req.topic_key), device_seq_no(req.seq_no)},
                 std::move(req.body)};
  const auto sent = co_await queue_publish(*client, std::move(frame), ctx.calls.get());
  if (!sent) co_return std::nullopt;
  if (!*sent) co_return publish_failed(CONNECTION_CLOSED);
  co_return PublishResponse{Published{}};
}

}  // namespace

rt::awaitable<void> handle_proxy(DispatchContext ctx, VarHeader header, ProxyRequest req) {
  const std::optional<ProxyResponse> response = co_await proxy(ctx, std::move(req));
  if (response) co_await reply<ProxyEndpoint>(ctx, header, *response);
}

rt::awaitable<void> handle_publish(DispatchContext ctx, VarHeader header, PublishRequest req) {
  const std::optional<PublishResponse> response = co_await publish(ctx, std::move(req));
  if (response) co_await reply<PublishEndpoint>(ctx, header, *response);
}

}  // namespace tarnwick::api::tarnsock
