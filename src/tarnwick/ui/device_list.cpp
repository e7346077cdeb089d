/*
 * Keeps the window's device cache in display order and turns it into list rows, a highlighted row
 * and totals. refresh() fills and sorts the cache and picks the row; draw() reads only that cache
 * and the window's list state, so a device change shows after the next refresh(). The two are tied
 * by row numbers: refresh() computes the row for the layout that items() builds, which holds only
 * while the cache is in the order of sort_devices().
 */
#include "tarnwick/ui/device_list.h"

#include <algorithm>

#include "tarnwick/ui/format.h"

namespace tarnwick::ui::device_list {

namespace {

bool is_connected(const std::pair<Serial64, DeviceHead>& d) {
  return d.second.connected == ConnectionState::Connected;
}

}  // namespace

void sort_devices(std::vector<std::pair<Serial64, DeviceHead>>& devices) {
  // Each name is trimmed once, not at every comparison.
  struct SortKey {
    bool connected;
    std::string_view name;
    std::size_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // The trimmed names are views into the records, so `devices` must stay untouched until the
    // sort is done.
    keys.push_back({is_connected(devices[i]), trim(devices[i].second.name), i});
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.connected != b.connected) return a.connected;
    return a.name < b.name;
  });
  std::vector<std::pair<Serial64, DeviceHead>> sorted;
  sorted.reserve(devices.size());
  // Moving a record can invalidate its key's name view, so only the index is read from here on.
  for (const SortKey& k : keys) sorted.push_back(std::move(devices[k.index]));
  devices = std::move(sorted);
}

void refresh(normal_window::NormalWindow& window) {
  window.device_cache = window.devices->device_list();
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
  // With two connected devices, cache index 1 is row 1, but index 2 is row 3, as row 2 holds the
  // separator. With none connected, index 0 is row 1.
  window.list_state.select(is_connected(*position) ? index : index + 1);
}

std::vector<ListItem> items(const std::vector<std::pair<Serial64, DeviceHead>>& devices) {
  std::vector<ListItem> out;
  out.reserve(devices.size() + 1);
  for (const auto& d : devices) {
    if (is_connected(d)) out.push_back(ListItem::from_text(d.second.name));
  }
  // Added even when a group is empty, since the row offset in refresh() counts on it.
  out.push_back(ListItem::from_text("---"));
  for (const auto& d : devices) {
    if (!is_connected(d)) out.push_back(ListItem::from_text(d.second.name));
  }
  return out;
}

std::vector<std::string> counts(const std::vector<std::pair<Serial64, DeviceHead>>& devices) {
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
