#pragma once
// icd: the message types and endpoints shared by the hub, its devices and its APIs.
// Builds on velloc and velloc_rpc. Start with sim.h (the simulated devices), then bridging.h,
// fw.h and interface_tester.h.

#include "icd/bridging.h"
#include "icd/fw.h"
#include "icd/interface_tester.h"
#include "icd/sim.h"
