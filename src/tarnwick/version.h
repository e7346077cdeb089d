#pragma once

namespace tarnwick {

inline constexpr const char* VERSION = "0.17.0";

}  // namespace tarnwick
