#pragma once
// velloc_rpc: the RPC protocol over velloc frames: headers, the standard endpoints, the host's
// client of a device (over USB or in-memory links) and the device-side server. Builds on rt,
// trace, velloc and velloc_schema. Start with header.h, then host_client/host_client.h.

#include "velloc_rpc/header.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/raw_usb/raw_usb.h"
#include "velloc_rpc/host_client/schema_report.h"
#include "velloc_rpc/icd.h"
#include "velloc_rpc/server/server.h"
#include "velloc_rpc/standard_icd.h"
