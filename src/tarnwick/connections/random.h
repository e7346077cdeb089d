#pragma once
// The calling thread's random generator, seeded once per thread from the system's entropy source.
// A task may move between threads at every co_await: take the generator anew after each wait,
// never hold the reference across one.

#include <random>

namespace tarnwick::connections {

std::mt19937_64& thread_rng();

}  // namespace tarnwick::connections
