#pragma once
// The connections of the REST server: one task per accepted connection, which speaks HTTP/1.1,
// or HTTP/2 when the client opens with the HTTP/2 connection preface.

#include <memory>

#include "tarnwick/api/listener.h"

namespace tarnwick::api::rest {

struct Instance;

// Each starts the connection's task on the socket's executor; the connection keeps its place for
// as long as it holds its socket (a websocket stream takes both), tells it when it is busy (a
// request read or answered, an HTTP/2 stream or handler, reply bytes unsent), and has it close the
// socket when the budget evicts the connection while idle.
void start_session(Tcp::socket socket, std::shared_ptr<const Instance> instance, Place place);
void start_session(std::shared_ptr<TlsStream> stream, std::shared_ptr<const Instance> instance,
                   Place place);

}  // namespace tarnwick::api::rest
