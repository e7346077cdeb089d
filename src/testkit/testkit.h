#pragma once
// testkit: the helpers every library's tests share (bytes as text, temporary folders, whole files).
// Builds on the standard library and GoogleTest only; reachable from tests, never from a library.
// Start with files.h and bytes.h; ports.h finds free loopback ports, sockets.h the server's end of
// a connection and a client's small window, crash_loop.h is the kill -9 loop of the crash tests,
// watchdog.h fails a test that hangs.

#include "testkit/bytes.h"
#include "testkit/crash_loop.h"
#include "testkit/files.h"
#include "testkit/ports.h"
#include "testkit/sockets.h"
#include "testkit/watchdog.h"
