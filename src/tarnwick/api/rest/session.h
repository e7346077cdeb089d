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
//
// A device call's handler does not hold its HTTP/1.1 connection: the connection waits for the
// first of the handler's answer and its own end, the client known gone (a reset) or the socket
// closed here (eviction, retirement, a time limit, the stop). When the connection ends first, its
// task ends at once and its place, socket and descriptor go; the handler runs on in its own task,
// its call waiting on the device as one whose client has gone (api/abandoned_call.h), and its
// answer is dropped. A client that has ended its sending side while its call waits may still read
// the reply, and gets it; meanwhile its connection is idle for the budget (a newcomer evicts it
// when every place is taken: a client that closed its socket looks the same until a write to it
// fails) and busy again to write the reply, and the call counts as its client's departed one.
// Over HTTP/2 the reader reads on while handlers run: a connection that breaks ends at once as
// well, its streams' handlers running on without it.
void start_session(Tcp::socket socket, std::shared_ptr<const Instance> instance, Place place);
void start_session(std::shared_ptr<TlsStream> stream, std::shared_ptr<const Instance> instance,
                   Place place);

}  // namespace tarnwick::api::rest
