#pragma once
// Attacks that try to lock newcomers out of the socket API by keeping every place of its
// connection budget busy, and what they cost a client that follows a topic. Each row's note tells
// how long newcomers were refused (see Newcomers) beside the probe's latencies.

#include <string>

#include "attacks.h"

namespace hostile {

// `connections` each send the first byte of a frame (05) and nothing more, and stay (one refused
// while they are being placed is replaced; one the server closes later is not). They are held
// for the window, and at least 40 s: past the socket API's frame time limit (30 s), so that the
// row shows whether newcomers get in again while the attackers stay.
std::string sdk_partial_frames(const Service& s, const Window& w, int connections);

// Two clients follow the target's temperature (one of them then ends its sending side), then
// `connections` idle clients fill the places: whether the followers keep their streams.
std::string sdk_stream_crowd(const Service& s, const Target& t, const Window& w, int connections);

}  // namespace hostile
