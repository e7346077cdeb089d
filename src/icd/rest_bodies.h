#pragma once
// The request bodies of the REST API's two POST endpoints, as the body reader fills them
// (tarnwick/api/rest/body.h), and the proxy's reply. Members stay in this order: the array form of
// a body lists the values in it, and the reply is written in it.
//
// The key members hold a schema key's text form; the handlers parse them, the body reader only
// checks that they are strings. `body` is the client's JSON value: objects ordered by member name,
// a member given twice keeping its last value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "icd/rest.h"

namespace tarnwick_api_icd::rest {

// Calls one endpoint of a device and waits for its answer.
struct ProxyRequest {
  std::string path;
  std::string req_key;
  std::string resp_key;
  std::uint32_t seq_no = 0;
  nlohmann::json body;
  friend bool operator==(const ProxyRequest&, const ProxyRequest&) = default;
};

// Sends one message to a topic that the device accepts.
struct PublishRequest {
  std::string path;
  std::string topic_key;
  std::uint32_t seq_no = 0;
  nlohmann::json body;
  friend bool operator==(const PublishRequest&, const PublishRequest&) = default;
};

// A device's answer to a proxied request, decoded by the endpoint's response schema.
struct ProxyResponseOk {
  foreign::Key resp_key;  // always the 16-digit form, whatever form the request used
  std::uint32_t seq_no = 0;
  nlohmann::json body;
};
// Compact JSON, members in the order above.
std::string to_json(const ProxyResponseOk& r);

}  // namespace tarnwick_api_icd::rest
