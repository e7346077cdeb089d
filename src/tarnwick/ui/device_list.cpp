#include "tarnwick/ui/device_list.h"

#include <algorithm>

#include "tarnwick/ui/format.h"

namespace tarnwick::ui::device_list {

namespace {

bool is_connected(const std::pair<Serial64, DeviceState>& d) {
  return d.second.connected == ConnectionState::Connected;
}

}  // namespace

void sort_devices(std::vector<std::pair<Serial64, DeviceState>>& devices) {
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    if (is_connected(a) != is_connected(b)) return is_connected(a);
    return trim(a.second.name) < trim(b.second.name);
  });
}

void refresh(normal_window::NormalWindow& window) {
  window.device_cache = window.devices->all_devices();
  auto& cache = window.device_cache;
  sort_devices(cache);
  if (cache.empty()) {
    window.selected.reset();
    window.list_state.select(std::nullopt);
    return;
  }
  auto position = cache.end();
  if (window.selected) {
    position = std::find_if(cache.begin(), cache.end(),
                            [&](const auto& d) { return d.first == *window.selected; });
  }
  if (position == cache.end()) position = cache.begin();
  window.selected = position->first;
  // The separator lies between the two groups.
  const auto index = static_cast<std::size_t>(position - cache.begin());
  window.list_state.select(is_connected(*position) ? index : index + 1);
}

std::vector<ListItem> items(const std::vector<std::pair<Serial64, DeviceState>>& devices) {
  std::vector<ListItem> out;
  out.reserve(devices.size() + 1);
  for (const auto& d : devices) {
    if (is_connected(d)) out.push_back(ListItem::from_text(d.second.name));
  }
  out.push_back(ListItem::from_text("---"));
  for (const auto& d : devices) {
    if (!is_connected(d)) out.push_back(ListItem::from_text(d.second.name));
  }
  return out;
}

std::vector<std::string> counts(const std::vector<std::pair<Serial64, DeviceState>>& devices) {
  const auto active =
      static_cast<std::int32_t>(std::count_if(devices.begin(), devices.end(), is_connected));
  const auto inactive = static_cast<std::int32_t>(devices.size()) - active;
  return {"    ACTIVE: " + std::to_string(active), "  INACTIVE: " + std::to_string(inactive)};
}

void draw(normal_window::NormalWindow& window, Buffer& buf, const Rect& list_area,
          const Rect& counts_area) {
  const Rect inner = draw_block(buf, list_area, " [ DEVICES ] ");
  draw_list(buf, inner, items(window.device_cache), window.list_state,
            Highlight{Style::reversed_video(), "> "});
  std::vector<ListItem> count_items;
  for (const std::string& line : counts(window.device_cache)) {
    count_items.push_back(ListItem::from_text(line));
  }
  draw_plain_list(buf, counts_area, count_items);
}

}  // namespace tarnwick::ui::device_list
