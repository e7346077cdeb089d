#pragma once
// Many topic streams on the socket API, all read: what the service holds for them while they run,
// and what it gives back once their clients have gone.

#include <string>

#include "attacks.h"

namespace hostile {

// `connections` clients each start `per_connection` streams of the target's temperature and read
// every frame that comes, for the window; then every connection is closed at once. The note gives
// the starts answered (and refused), the readings, the streams that stopped flowing, and the
// service's memory 15 s after the close (the row gives it idle and at its peak, as for every
// attack).
std::string sdk_stream_fanout(const Service& s, const Target& t, const Window& w, int connections,
                              int per_connection);

}  // namespace hostile
