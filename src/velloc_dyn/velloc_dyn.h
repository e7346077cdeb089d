#pragma once
// velloc_dyn: JSON to wire bytes and back, driven by a schema known only at run time.
// Builds on velloc and velloc_schema (nlohmann::json for the value model).
// Start with ser.h (JSON to bytes) and de.h (bytes to JSON).

#include "velloc_dyn/de.h"
#include "velloc_dyn/ser.h"
