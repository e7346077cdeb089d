/*
 * Puts a client's sequence number on the wire, queues publishes that a given-up call can abandon,
 * and looks up what a device declares.
 */
#include "tarnwick/api/proxy_seq.h"

namespace tarnwick::api {

using velloc_rpc::header::SeqNum;

SeqNum device_seq_no(std::uint32_t seq_no) {
  // The bounds are inclusive, so neither cast loses bits: 256 goes as seq2, 65536 as seq4.
  if (seq_no <= 0xFF) return SeqNum::seq1(static_cast<std::uint8_t>(seq_no));
  if (seq_no <= 0xFFFF) return SeqNum::seq2(static_cast<std::uint16_t>(seq_no));
  return SeqNum::seq4(seq_no);
}

rt::awaitable<std::optional<std::expected<void, rt::Closed>>> queue_publish(
    velloc_rpc::host_client::HostClient& client, velloc_rpc::host_client::RpcFrame frame,
    CallWatch* calls) {
  if (calls == nullptr) co_return co_await client.publish_raw(std::move(frame));
  const CallWatch::Call call(*calls);
  auto sent = co_await client.publish_raw(std::move(frame), &calls->given_up_signal());
  // Both conditions matter: a frame already queued still counts as sent, and a failure without
  // giving up reaches the caller as Closed.
  if (!sent && call.given_up()) co_return std::nullopt;
  co_return sent;
}

const velloc_rpc::host_client::EndpointReport* find_endpoint(
    const velloc_rpc::host_client::SchemaReport& report, std::string_view path,
    const velloc_schema::key::Key& req_key, const velloc_schema::key::Key& resp_key) {
  for (const auto& e : report.endpoints) {
    // The pointer leads into the caller's report, so it must not outlive it.
    if (e.path == path && e.req_key == req_key && e.resp_key == resp_key) return &e;
  }
  return nullptr;
}

const velloc_rpc::host_client::TopicReport* find_topic(
    const std::vector<velloc_rpc::host_client::TopicReport>& topics, std::string_view path,
    const velloc_schema::key::Key& key) {
  for (const auto& t : topics) {
    if (t.path == path && t.key == key) return &t;
  }
  return nullptr;
}

}  // namespace tarnwick::api
