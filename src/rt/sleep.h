#pragma once
// rt::sleep: suspends the calling coroutine for a while. Cancellable like every rt wait, so
// rt::race(work(), rt::sleep(500ms)) is a time-out.

#include <chrono>

#include "rt/awaitable.h"

namespace rt {

awaitable<void> sleep(std::chrono::steady_clock::duration duration);

}  // namespace rt
