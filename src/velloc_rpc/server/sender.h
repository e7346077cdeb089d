#pragma once
// The device side's way out: replies, error replies, topic messages, log lines and the schema
// report, each as one frame whose key is folded to the device's width.
//
//   Sender<ChannelWireTx> sender(tx, header::VarKeyKind::Key1);
//   co_await sender.reply<PingEndpoint>(request.seq_no, value);
//   co_await sender.publish<TemperatureTopic>(header::SeqNum::seq4(n), reading);
//   co_await sender.log_str("Calibrations complete");
//
// Copies share the transport and may be used by several tasks at once; the transport keeps every
// frame whole. Every operation may wait for room in the transport and fails only with the
// transport's error. An operation's arguments are encoded before it first waits, but the Sender
// itself must outlive the operation.

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "rt/awaitable.h"
#include "velloc/describe.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/server/schema_table.h"
#include "velloc_rpc/standard_icd.h"
#include "velloc_schema/owned.h"

namespace velloc_rpc::server {

// A sending transport: encodes a header and a message into one frame and sends it; sends one log
// line (numbered by the transport) under a key of the given width. Copies share the link. Both
// operations encode their arguments before they return the awaitable.
template <class Tx>
concept WireTx = std::copy_constructible<Tx> &&
    requires(Tx& tx, const header::VarHeader& h, header::VarKeyKind w, std::string_view text) {
  typename Tx::Error;
  {
    tx.send(h, std::uint32_t{0})
    } -> std::same_as<rt::awaitable<std::expected<void, typename Tx::Error>>>;
  {
    tx.send_log_str(w, text)
    } -> std::same_as<rt::awaitable<std::expected<void, typename Tx::Error>>>;
};

template <class E>
concept EndpointDesc = requires {
  typename E::Request;
  typename E::Response;
  { E::REQ_KEY } -> std::convertible_to<Key>;
  { E::RESP_KEY } -> std::convertible_to<Key>;
};

template <class T>
concept TopicDesc = requires {
  typename T::Message;
  { T::TOPIC_KEY } -> std::convertible_to<Key>;
};

template <WireTx Tx>
class Sender {
 public:
  using Error = typename Tx::Error;
  using Result = std::expected<void, Error>;

  Sender(Tx tx, header::VarKeyKind key_width) : tx_(std::move(tx)), key_width_(key_width) {}

  header::VarKeyKind key_width() const { return key_width_; }

  // The response of endpoint E to the request numbered `seq`.
  template <EndpointDesc E>
  rt::awaitable<Result> reply(header::SeqNum seq, const typename E::Response& response) {
    return send_keyed(E::RESP_KEY, seq, response);
  }

  // An error reply to the request numbered `seq`, under the error path's key.
  rt::awaitable<Result> error(header::SeqNum seq, const standard_icd::WireError& e) {
    return send_keyed(standard_icd::ERROR_KEY, seq, e);
  }

  // A message on the host-bound topic T.
  template <TopicDesc T>
  rt::awaitable<Result> publish(header::SeqNum seq, const typename T::Message& message) {
    return send_keyed(T::TOPIC_KEY, seq, message);
  }

  // One log line on the logging topic; the transport numbers it.
  rt::awaitable<Result> log_str(std::string_view text) {
    return tx_.send_log_str(key_width_, text);
  }

  // Streams `table` on the schema-data topic (types, endpoints, host-bound topics, device-bound
  // topics, numbered from 0 with 2-byte sequence numbers; a failed item is counted and skipped),
  // then answers `request` with the totals. The result is the totals reply's.
  rt::awaitable<Result> send_all_schemas(header::VarHeader request,
                                         const DeviceSchemaTable& table) {
    using standard_icd::OwnedSchemaData;
    using standard_icd::SchemaEndpoint;
    using standard_icd::SchemaTopic;
    using standard_icd::TopicDirection;
    // Each item is built into a local before the send is awaited (g++ 12 mishandles aggregates
    // holding arrays, as keys do, when built inside a co_await expression).
    std::uint32_t errors = 0;
    std::uint16_t number = 0;
    auto publish_item = [&](const OwnedSchemaData& data) {
      return send_keyed(standard_icd::GetAllSchemaDataTopic::TOPIC_KEY,
                        header::SeqNum::seq2(number++), data);
    };
    for (const velloc_schema::schema::NamedType* t : table.types) {
      const OwnedSchemaData data(velloc_schema::schema::owned::OwnedNamedType::from(*t));
      const Result sent = co_await publish_item(data);
      if (!sent) ++errors;
    }
    for (const EndpointEntry& e : table.endpoints) {
      const OwnedSchemaData data(
          SchemaEndpoint{std::string(e.path), e.request_key, e.response_key});
      const Result sent = co_await publish_item(data);
      if (!sent) ++errors;
    }
    const std::pair<std::span<const TopicEntry>, TopicDirection> topic_lists[] = {
        {table.topics_out, TopicDirection::ToClient}, {table.topics_in, TopicDirection::ToServer}};
    for (const auto& [topics, direction] : topic_lists) {
      for (const TopicEntry& t : topics) {
        const OwnedSchemaData data(SchemaTopic{std::string(t.path), t.key, direction});
        const Result sent = co_await publish_item(data);
        if (!sent) ++errors;
      }
    }
    const standard_icd::SchemaTotals totals{static_cast<std::uint32_t>(table.types.size()),
                                            static_cast<std::uint32_t>(table.endpoints.size()),
                                            static_cast<std::uint32_t>(table.topics_in.size()),
                                            static_cast<std::uint32_t>(table.topics_out.size()),
                                            errors};
    const Result sent = co_await reply<standard_icd::GetAllSchemasEndpoint>(request.seq_no, totals);
    co_return sent;
  }

 private:
  template <velloc::Described T>
  rt::awaitable<Result> send_keyed(Key key, header::SeqNum seq, const T& message) {
    const header::VarHeader h{header::VarKey(key).shrunk_to(key_width_), seq};
    return tx_.send(h, message);
  }

  Tx tx_;
  header::VarKeyKind key_width_;
};

}  // namespace velloc_rpc::server
