#pragma once
// Clients with a time-out of their own that call a device which never answers, and leave when
// their time is up: REST proxy calls over HTTP/1.1, each on a connection of its own, at a steady
// pace, half of the clients leaving with a reset and half with a plain close.

#include <string>

#include "attacks.h"

namespace hostile {

// `per_second` departures for the window. Each client connects, sends a proxy call that the
// interface tester drops unanswered (its request frame is larger than the device's 1 KiB receive
// buffer), waits 50 ms for a reply, then leaves: every other one with a reset (SO_LINGER 0), the
// others with a close. Meanwhile a watcher lists the devices every 250 ms on a new connection, and
// reads the service's descriptors: how many lists failed and when the first did, and the
// descriptors at a few points of the window.
std::string departed_calls(const Service& s, const Target& t, const Window& w, int per_second);

}  // namespace hostile
