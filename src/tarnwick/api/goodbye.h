#pragma once
// A server's last words on a connection it is about to close, written only as far as the socket
// takes them at once: a client that does not read holds nothing up, and gets part of them or none.
//
//   say_goodbye(stream, goaway);   // then close the socket
//
// - TLS: `last` (if any) in a record, then the close_notify alert unless one went already, so that
//   the client can tell the server's close from a cut; the client's close_notify is not waited
//   for. Plain: `last` alone.
// - Nothing is written on a socket already closed. The socket is left in non-blocking mode (for
//   its synchronous operations; asynchronous ones are not affected).
// - Misuse: called off the connection's executor, or while a write is under way on the stream
//   (its bytes would interleave, and a TLS stream's writes share one buffer). A read under way is
//   fine.

#include <string_view>

#include "tarnwick/api/listener.h"

namespace tarnwick::api {

void say_goodbye(Tcp::socket& socket, std::string_view last = {});
void say_goodbye(TlsStream& stream, std::string_view last = {});

}  // namespace tarnwick::api
