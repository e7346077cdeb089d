#pragma once
// What the hub asks of every device it manages, on top of the standard endpoints.

#include <cstdint>

#include "velloc/describe.h"
#include "velloc_rpc/icd.h"

namespace tarnwick_fw_icd {

// The device's serial number, the key of its registry record.
struct GetUniqueIdEndpoint
    : velloc_rpc::Endpoint<"tarnwick/unique_id/get", velloc::Unit, std::uint64_t> {};

}  // namespace tarnwick_fw_icd
