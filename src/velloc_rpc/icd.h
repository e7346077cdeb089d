#pragma once
// Endpoint and topic descriptions: a path and its message types, with keys computed at compile
// time from the types' descriptions.

#include <string_view>

#include "velloc/describe.h"
#include "velloc_schema/key.h"

namespace velloc_rpc {

template <velloc::FixedString Path, velloc::Described Req, velloc::Described Resp>
struct Endpoint {
  using Request = Req;
  using Response = Resp;
  static constexpr std::string_view PATH = Path.view();
  static constexpr velloc_schema::key::Key REQ_KEY = velloc_schema::key::key_for<Req>(PATH);
  static constexpr velloc_schema::key::Key RESP_KEY = velloc_schema::key::key_for<Resp>(PATH);
};

template <velloc::FixedString Path, velloc::Described Msg>
struct Topic {
  using Message = Msg;
  static constexpr std::string_view PATH = Path.view();
  static constexpr velloc_schema::key::Key TOPIC_KEY = velloc_schema::key::key_for<Msg>(PATH);
};

}  // namespace velloc_rpc
