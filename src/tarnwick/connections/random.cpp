/*
 * Gives each thread its own generator, so callers need no lock.
 */
#include "tarnwick/connections/random.h"

namespace tarnwick::connections {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace tarnwick::connections
