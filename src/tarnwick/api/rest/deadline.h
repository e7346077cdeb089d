#pragma once
// The REST server's time limits on its peers are the API servers' shared Deadline.

#include "tarnwick/api/deadline.h"
