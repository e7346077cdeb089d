#pragma once

#include <string_view>

namespace tarnwick::config {

// The commented configuration file written at first start. Read as it is, it gives every
// default: the socket API on local-only port 51837 with "tls-self-signed", no REST API.
extern const std::string_view CONFIG_TEMPLATE;

}  // namespace tarnwick::config
