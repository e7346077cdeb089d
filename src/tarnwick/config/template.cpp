#include "tarnwick/config/template.h"

namespace tarnwick::config {

// Written to the default configuration file at first start, and read as that run's settings.
constexpr std::string_view CONFIG_TEMPLATE = R"TEMPLATE(##
## Tarnwick Configuration File
##

# # `apis.sdk`
#
# This section is used for the binary SDK. This section is required.
[apis.sdk]
## API SDK Security options - pick ONE:

# Insecure, no encryption, only local connections will be allowed
# security = "insecure"

# Self-signed CA certificate. Global connections will be allowed, clients
#   on other machines will need a copy of the generated CA Certificate
#
# This is the default and recommended option.
# security = "tls-self-signed"

## API SDK Listener options - pick ONE

# Listen only to connections from this machine
#
# This is the default option.
# listener.local-only = { port = 51837 }

# Listen to the given ipv4/ipv6 socket address. Use `0.0.0.0` to listen
#   on all interfaces. This option is not allowed when "Insecure" security
#   is selected.
# listener.global     = { socket_addr = "0.0.0.0:51837" }

# # `apis.http`
#
# This section is used for the REST API. This section is optional,
# and when omitted the REST API is disabled.
#
# When `insecure` security is selected, only `local-only` mode
# is allowed.
# [apis.http]
# ## REST API Security options - pick ONE:

# Insecure, no encryption, only local connections will be allowed
# security = "insecure"

# Self-signed CA certificate. Global connections will be allowed, clients
#   on other machines will need a copy of the generated CA Certificate
#
# This is the default and recommended option.
# security = "tls-self-signed"

# ## Listener options
# listener.local-only = { port = 4444 } # default
# listener.global     = { socket_addr = "0.0.0.0:1235" }

# # `storage`
#
# This section is used to control local storage options. This section
# is optional.
#
# Options for each item are `= "unlimited"` to set the storage to be
# unbounded, or `.fifo-megabytes = N`, where N is the (approximate) number
# of megabytes (specifically mebibytes, N * 1024 * 1024 bytes) to be used
# for storing data in a first-in first-out basis.
#
# The disk used is about the sum of these limits, plus the database's
# journals, which hold the writes not yet stored in the tables: they are
# cut back once they pass 256 MiB (half of their 512 MiB budget), and
# writes wait while they hold more than 512 MiB.
#
# Defaults are shown commented out.
#
# [storage]
# # Tracing history of Tarnwick
# tracing.fifo-megabytes = 32

# # Historical "endpoint" request and response data
# endpoints.fifo-megabytes = 128

# # Historical "topics in" message data
# topics-in.fifo-megabytes = 128

# # Historical "topics out" message data
# topics-out.fifo-megabytes = 128

# # Historical device log data
# logs.fifo-megabytes = 128

# # History of connected devices and their metadata
# devices.fifo-megabytes = 64

# # `experimental`
#
# This section is used to control experimental, unstable features. This
# section is subject to change without stability guarantees
# [experimental]

# # Unsafe Inhibit CORS
#
# Setting this to "true" will add HTTP handlers for OPTIONS requests and
# the addition of headers to requests allowing origin `*` and the following
# headers:
#
# * Accept-Encoding
# * Connection
# * Host
# * Origin
# * Referer
# * Sec-Fetch-Dest
# * Sec-Fetch-Mode
# * Sec-Fetch-Site
# * User-Agent
# * Content-Type
#
# This is NOT recommended for production usage, and may allow malicious websites
# to interact with your tarnwick server. This configuration is only effective
# if `apis.http` is enabled.
#
# unsafe-inhibit-cors = false

# # Allowed Bridges
#
# This feature enables bridging, allowing for a device to act as a connection
# to further devices.
#
# Acceptable values here are "none", "any", or a list of u64 serial numbers.
# Defaults to "none"
#
# allowed-bridges = "none"
# allowed-bridges = "any"
# allowed-bridges.specific = ["27927AE08C5C829B"]
)TEMPLATE";

}  // namespace tarnwick::config
