#pragma once
// The trace target of the socket API: declared once for all of its files, which are compiled in
// batches that would otherwise each declare it again.

#include <string_view>

namespace tarnwick::api::tarnsock {
inline constexpr std::string_view TRACE_TARGET = "tarnwick::api::tarnsock";
}  // namespace tarnwick::api::tarnsock
