#pragma once
// The device list in the frame's left column: connected devices, a "---" separator, then the
// disconnected ones, with the selected device highlighted and the counts below.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/ui/normal_window.h"

namespace tarnwick::ui::device_list {

using normal_window::DeviceHead;
using normal_window::Serial64;

// Connected before disconnected, then by the name without surrounding white space, byte by byte.
void sort_devices(std::vector<std::pair<Serial64, DeviceHead>>& devices);

// Re-reads the device table (each record's head only) into the window's cache, sorts it, keeps the
// selected device when it is still there (else selects the first one, or nothing when there is
// none) and highlights it.
void refresh(normal_window::NormalWindow& window);

// The list's items: connected names, "---", disconnected names.
std::vector<ListItem> items(const std::vector<std::pair<Serial64, DeviceHead>>& devices);
// "    ACTIVE: n" and "  INACTIVE: m".
std::vector<std::string> counts(const std::vector<std::pair<Serial64, DeviceHead>>& devices);

// Draws the bordered list into `list_area` (scrolling it through the window's list state) and
// the counts into `counts_area`.
void draw(normal_window::NormalWindow& window, Buffer& buf, const Rect& list_area,
          const Rect& counts_area);

}  // namespace tarnwick::ui::device_list
