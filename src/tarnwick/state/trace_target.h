#pragma once
// The trace target of the service's state: declared once for all of its files, which are compiled
// in batches that would otherwise each declare it again.

#include <string_view>

namespace tarnwick::state {
inline constexpr std::string_view TRACE_TARGET = "tarnwick::state";
}  // namespace tarnwick::state
