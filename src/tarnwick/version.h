#pragma once

namespace tarnwick {

inline constexpr const char* VERSION = "0.1.0";

}  // namespace tarnwick
