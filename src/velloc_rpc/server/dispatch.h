#pragma once
// The dispatch procedure every device follows: fold the request key to the table's width, find the
// endpoint, decode the request, run the handler, reply; failures become error replies.
//
// A device lists its endpoints once (EndpointList<Es...>, which also gives its table's endpoints)
// and answers each with an overload of `answer` on its dispatch object, a plain function that runs
// to completion inside the dispatch:
//
//   struct App {
//     std::uint32_t answer(standard_icd::PingEndpoint, std::uint32_t v) { return v; }
//     template <class Tx>
//     rt::awaitable<std::expected<void, typename Tx::Error>> handle(
//         Sender<Tx>& s, const header::VarHeader& h, std::span<const std::uint8_t> body) {
//       return dispatch(Endpoints{}, *this, s, TABLE, h, body);
//     }
//   };
//
// The schema endpoint ("velloc-rpc/schemas/get") needs no `answer`: it is served by
// Sender::send_all_schemas with the table. Every reply and error reply carries the request's
// sequence number unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "rt/awaitable.h"
#include "velloc/de.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/server/schema_table.h"
#include "velloc_rpc/server/sender.h"
#include "velloc_rpc/standard_icd.h"

namespace velloc_rpc::server {

// The index of the endpoint that `key` names in `table`: KeyTooSmall for a key narrower than the
// table's width, UnknownKey when no request key folds to it.
std::expected<std::size_t, standard_icd::WireError> match_endpoint(const DeviceSchemaTable& table,
                                                                   header::VarKey key);

namespace detail {

template <EndpointDesc E, class App, WireTx Tx>
rt::awaitable<std::expected<void, typename Tx::Error>> serve_endpoint(
    App& app, Sender<Tx>& sender, const DeviceSchemaTable& table, header::VarHeader h,
    std::span<const std::uint8_t> body) {
  using Result = std::expected<void, typename Tx::Error>;
  if constexpr (std::is_same_v<E, standard_icd::GetAllSchemasEndpoint>) {
    const Result sent = co_await sender.send_all_schemas(h, table);
    co_return sent;
  } else {
    // Bytes after the value are ignored; a unit request reads none.
    auto request = velloc::de::from_bytes<typename E::Request>(body);
    if (!request) {
      const Result sent = co_await sender.error(h.seq_no, standard_icd::DeserFailed{});
      co_return sent;
    }
    const typename E::Response response = app.answer(E{}, std::move(*request));
    const Result replied = co_await sender.template reply<E>(h.seq_no, response);
    if (replied) co_return replied;
    const Result sent = co_await sender.error(h.seq_no, standard_icd::SerFailed{});
    co_return sent;
  }
}

// The serving of endpoint `index` of Es..., not yet started.
template <class... Es, class App, WireTx Tx, std::size_t... I>
rt::awaitable<std::expected<void, typename Tx::Error>> serve_at(
    std::size_t index, std::index_sequence<I...>, App& app, Sender<Tx>& sender,
    const DeviceSchemaTable& table, header::VarHeader h, std::span<const std::uint8_t> body) {
  std::optional<rt::awaitable<std::expected<void, typename Tx::Error>>> chosen;
  (void)((I == index ? (chosen.emplace(serve_endpoint<Es>(app, sender, table, h, body)), true)
                     : false) ||
         ...);
  return std::move(*chosen);
}

}  // namespace detail

// Serves one request of a device whose endpoints are Es...; `table.endpoints` must be
// EndpointList<Es...>::ENTRIES (make_table of the same list), which a device checks with
// static_assert.
template <class... Es, class App, WireTx Tx>
rt::awaitable<std::expected<void, typename Tx::Error>> dispatch(
    EndpointList<Es...>, App& app, Sender<Tx>& sender, const DeviceSchemaTable& table,
    header::VarHeader h, std::span<const std::uint8_t> body) {
  using Result = std::expected<void, typename Tx::Error>;
  const std::expected<std::size_t, standard_icd::WireError> found = match_endpoint(table, h.key);
  if (!found) {
    const Result sent = co_await sender.error(h.seq_no, found.error());
    co_return sent;
  }
  const Result served = co_await detail::serve_at<Es...>(*found, std::index_sequence_for<Es...>{},
                                                         app, sender, table, h, body);
  co_return served;
}

}  // namespace velloc_rpc::server
