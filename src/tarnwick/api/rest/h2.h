#pragma once
// HTTP/2 with prior knowledge (the client opens with the connection preface, in the clear or
// inside TLS), on the same routing and handlers as HTTP/1.1.

#include <memory>
#include <string>
#include <string_view>

#include "rt/awaitable.h"
#include "tarnwick/api/listener.h"

namespace tarnwick::api::rest {

struct Instance;

inline constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until the client closes it, a read fails or times out, a write makes no
// progress within the time limit, reply data held up by the client's flow-control window does not
// move within it, or the session ends (a client that resets streams faster than they are answered
// gets a GOAWAY ENHANCE_YOUR_CALM). The client is read while replies go out, however slowly it
// takes them. A request must end within the time limit (its stream is reset with CANCEL
// otherwise), and a connection that waits on its client is closed when no request has moved on
// within it: PINGs and other frames that carry no request keep nothing open; that limit does not
// run out while the client is still taking what was written to it. A client that ends its sending
// side still gets the replies to the requests it sent. Before the server closes the connection
// (that time limit, eviction, an address change, the stop), a GOAWAY with the last stream
// processed, and under TLS a close_notify, go out where the socket takes them at once; then the
// socket lingers for the client to close first (api/closing.h).
// `received` holds the bytes read so far, the preface first; `place` (the connection's, which must
// outlive this) is told when the connection is busy, and what closes the connection on eviction.
// The stream is shared: a write under way when this returns ends on it, failing (it is closed).
rt::awaitable<void> h2_connection(std::shared_ptr<Tcp::socket> stream, std::string received,
                                  std::shared_ptr<const Instance> instance, const Place& place);
rt::awaitable<void> h2_connection(std::shared_ptr<TlsStream> stream, std::string received,
                                  std::shared_ptr<const Instance> instance, const Place& place);

}  // namespace tarnwick::api::rest
