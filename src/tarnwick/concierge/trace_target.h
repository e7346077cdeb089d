#pragma once
// The trace target of the concierge: declared once for all of its files, which are compiled in
// batches that would otherwise each declare it again.

#include <string_view>

namespace tarnwick::concierge {
inline constexpr std::string_view TRACE_TARGET = "tarnwick::concierge";
}  // namespace tarnwick::concierge
