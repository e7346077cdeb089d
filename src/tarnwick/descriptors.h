#pragma once
// The process's descriptor table, and how it is shared out. At start the service raises its soft
// limit to the hard one, then sizes the API servers' connection bounds so that the database, the
// devices and the service's own files always find descriptors left: a flood of clients must never
// make the database or the address watcher fail to open a file.
//
//   const std::uint64_t limit = raise_descriptor_limit();
//   const ApiConnections bounds = api_connections_within(limit);

#include <cstddef>
#include <cstdint>

namespace tarnwick {

// Connections open at once, per API server.
struct ApiConnections {
  std::size_t sdk;   // the socket API
  std::size_t http;  // the REST API, websocket streams included
};

// The bounds when the table has room for them.
inline constexpr ApiConnections DEFAULT_API_CONNECTIONS{256, 1024};

// Opens /dev/null on whichever of standard input, output and error is closed (as a supervisor or
// `>&-` may leave them), so that no file the service opens later takes their place and gets the
// console's lines or error messages. The first thing the process does; a failure is a fatal stop.
void open_closed_standard_descriptors();

// Raises the soft limit on open descriptors to the hard limit; the soft limit in force after.
std::uint64_t raise_descriptor_limit();

// The API servers' bounds within a table of `limit` descriptors: the defaults when the table holds
// them beside the most the rest of the service may open, else a quarter of the table between them,
// in the defaults' proportion (the database seldom opens more than a fraction of its most).
ApiConnections api_connections_within(std::uint64_t limit);

}  // namespace tarnwick
