#include "tarnwick/api/proxy_seq.h"

namespace tarnwick::api {

using velloc_rpc::header::SeqNum;

SeqNum device_seq_no(std::uint32_t seq_no) {
  if (seq_no <= 0xFF) return SeqNum::seq1(static_cast<std::uint8_t>(seq_no));
  if (seq_no <= 0xFFFF) return SeqNum::seq2(static_cast<std::uint16_t>(seq_no));
  return SeqNum::seq4(seq_no);
}

rt::awaitable<
    std::expected<velloc_rpc::host_client::RpcFrame, velloc_rpc::host_client::RequestError>>
record_and_send(const velloc_rpc::host_client::HostClient& client,
                velloc_rpc::host_client::RpcFrame request, velloc_schema::key::Key resp_key,
                const std::function<rt::awaitable<void>(const velloc_rpc::host_client::RpcFrame&)>& record) {
  using velloc_rpc::host_client::RequestError;
  auto pending = client.expect_reply(request.header, resp_key);
  if (!pending && pending.error().kind() == RequestError::Kind::SeqNoInUse) {
    co_return std::unexpected(pending.error());
  }
  co_await record(request);
  if (!pending) co_return std::unexpected(pending.error());
  co_return co_await pending->send(std::move(request));
}

const velloc_rpc::host_client::EndpointReport* find_endpoint(
    const velloc_rpc::host_client::SchemaReport& report, std::string_view path,
    const velloc_schema::key::Key& req_key, const velloc_schema::key::Key& resp_key) {
  for (const auto& e : report.endpoints) {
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
