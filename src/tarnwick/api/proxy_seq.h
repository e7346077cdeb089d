#pragma once
// How the API servers put a client's exchange with a device on the wire, and find what the
// device declares for it.
//
// The client chooses the sequence number of a proxied request or a publish; the hub does not
// allocate one. It goes to the device in the narrowest width that holds it, and the reply is
// matched whatever width the device answers in. Two requests waiting on one device under the same
// number collide (every request also waits under the error key, so even requests to different
// endpoints do): the device client refuses the second before anything is recorded or sent. So
// does a number whose call was given up after its request went (abandoned_call.h) until the device
// answers that request: its late reply reaches nobody.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "rt/awaitable.h"
#include "tarnwick/api/abandoned_call.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/schema_report.h"

namespace tarnwick::api {

// 1 byte up to 255, 2 bytes up to 65535, 4 bytes above.
velloc_rpc::header::SeqNum device_seq_no(std::uint32_t seq_no);

// A proxied request: refused with SeqNoInUse while an equal reply header is awaited on the
// device's connection, with nothing recorded or sent; otherwise `record` is given the request
// and awaited before it goes, so that it is in the history even when the send fails, and then the
// reply (or the failure) is awaited, without a time limit while the client is there. Nothing when
// the call was given up, its client gone (`calls`, abandoned_call.h; none: never given up): its
// request was then never sent, or its number stays in use until the device answers it. The
// reply's place is held while `record` waits.
//
// `record` is taken by value into the coroutine's frame: a type-erased callable would cost an
// allocation per request.
template <class Record>
requires std::invocable<Record&, const velloc_rpc::host_client::RpcFrame&>
    rt::awaitable<std::optional<
        std::expected<velloc_rpc::host_client::RpcFrame, velloc_rpc::host_client::RequestError>>>
    record_and_send(const velloc_rpc::host_client::HostClient& client,
                    velloc_rpc::host_client::RpcFrame request, velloc_schema::key::Key resp_key,
                    Record record, CallWatch* calls) {
  using velloc_rpc::host_client::RequestError;
  auto pending = client.expect_reply(request.header, resp_key);
  if (!pending && pending.error().kind() == RequestError::Kind::SeqNoInUse) {
    co_return std::unexpected(pending.error());
  }
  co_await record(request);
  if (!pending) co_return std::unexpected(pending.error());
  if (calls == nullptr) co_return co_await pending->send(std::move(request));
  const CallWatch::Call call(*calls, pending->canceller());
  auto reply = co_await pending->send(std::move(request));
  if (!reply && call.given_up()) co_return std::nullopt;
  co_return std::move(reply);
}

// A publish's frame queued on the device's connection (rt::Closed once the connection has
// ended), or nothing when the call was given up while it waited for room, as above.
rt::awaitable<std::optional<std::expected<void, rt::Closed>>> queue_publish(
    velloc_rpc::host_client::HostClient& client, velloc_rpc::host_client::RpcFrame frame,
    CallWatch* calls);

// The first endpoint of the report with exactly this path and both keys.
const velloc_rpc::host_client::EndpointReport* find_endpoint(
    const velloc_rpc::host_client::SchemaReport& report, std::string_view path,
    const velloc_schema::key::Key& req_key, const velloc_schema::key::Key& resp_key);

// The first device-bound (`topics_in`) or host-bound (`topics_out`) topic with this path and key.
const velloc_rpc::host_client::TopicReport* find_topic(
    const std::vector<velloc_rpc::host_client::TopicReport>& topics, std::string_view path,
    const velloc_schema::key::Key& key);

}  // namespace tarnwick::api
