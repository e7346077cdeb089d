#pragma once
// rt: the runtime primitives the service's tasks share: closable wait queues, channels, locks,
// spawn with join handles, races against a stop signal. Builds on Boost.Asio's io_context and
// C++20 coroutines only. Start with runtime.h (the process runtime), then task.h and mpsc.h.

#include "rt/awaitable.h"
#include "rt/blocking_pool.h"
#include "rt/broadcast.h"
#include "rt/closed.h"
#include "rt/mpsc.h"
#include "rt/mutex.h"
#include "rt/race.h"
#include "rt/runtime.h"
#include "rt/rw_lock.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/wait_map.h"
#include "rt/wait_queue.h"
