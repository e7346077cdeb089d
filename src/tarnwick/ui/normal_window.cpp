/*
 * Builds the text of the device tabs and draws the selected device's view. For each call,
 * render_device splits the area, reads what the active tab needs from the registry, and passes it
 * to a text function whose lines become list items for the content part. The text functions work
 * only on the values they are given and keep nothing between calls. The rule and the tab bar are
 * drawn last, whichever tab is active.
 */
#include "tarnwick/ui/normal_window.h"

#include <fmt/format.h>

#include <algorithm>

#include "tarnwick/ui/format.h"
#include "tarnwick/ui/layout.h"
#include "velloc_schema/fmt.h"

namespace tarnwick::ui::normal_window {

namespace {

using velloc_schema::schema::owned::OwnedNamedType;

std::vector<ListItem> items_of(const std::vector<std::string>& lines) {
  std::vector<ListItem> items;
  items.reserve(lines.size());
  for (const std::string& line : lines) items.push_back(ListItem::from_text(line));
  return items;
}

// The standard types every report starts with, which the type lists leave out.
const velloc_rpc::host_client::TypeSet& standard_types() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const velloc_rpc::host_client::SchemaReport defaults;
  return defaults.types;
}

std::string in_quotes(std::string_view path) { return "'" + std::string(path) + "'"; }

}  // namespace

std::vector<std::string> info_lines(const DeviceState& device) {
  // The view points into the device's own string, so it must be used while the device lives, as
  // the format call below does.
  auto or_unknown = [](const std::optional<std::string>& s) -> std::string_view {
    return s ? std::string_view(*s) : std::string_view("???");
  };
  // The serial is padded to 16 uppercase hex digits: 255 prints as 00000000000000FF.
  const std::string text = fmt::format(
      "\n- NAME:       {}"
      "\n- STATE:      {}"
      "\n- SERIAL:     {:016X}"
      "\n- USB INFO:\n    - SERIAL: {}"
      "\n    - MFGR:   {}"
      "\n    - PROD:   {}"
      "\n",
      trim(device.name), debug_name(device.connected), device.serial,
      or_unknown(device.info.usb_serial_number), or_unknown(device.info.usb_manufacturer),
      or_unknown(device.info.usb_product));
  return split_lines(trim(text));
}

std::vector<ListItem> log_items(const std::vector<std::pair<LogKey, std::string>>& newest_first) {
  std::vector<ListItem> items;
  items.reserve(newest_first.size());
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    // The time shown is taken from the id in the log's key.
    items.push_back(ListItem::from_text(time_of_day(id_to_time(it->first.id)) + ": " + it->second));
  }
  return items;
}

std::vector<std::string> schema_lines(const DeviceState& device, Tab tab, std::size_t width) {
  // Pointers into the device's schema let the types be sorted by name without copying them or
  // changing the const device.
  std::vector<const OwnedNamedType*> own;
  for (const OwnedNamedType& t : device.schema.types) {
    if (!standard_types().contains(t)) own.push_back(&t);
  }
  std::sort(own.begin(), own.end(),
            [](const OwnedNamedType* a, const OwnedNamedType* b) { return a->name < b->name; });

  std::string text = "# Types:\n\n";
  for (const OwnedNamedType* t : own) {
    std::string printed;
    velloc_schema::schema::fmt::fmt_owned_nt_to_buf(*t, printed, true);
    // Two columns are held back from the width: 80 gives 78. The check keeps a width of 0 or 1
    // from wrapping around to a huge unsigned number.
    text += bullet_wrap(printed, width >= 2 ? width - 2 : 0);
  }
  text += "\n";
  // Any tab other than ENDPOINTS gets the topics table, so callers should pass only ENDPOINTS or
  // TOPICS.
  if (tab == ENDPOINTS) {
    const auto& endpoints = device.schema.endpoints;
    const Column columns[] = {
        {"Path", [&](std::size_t r) { return in_quotes(endpoints[r].path); }},
        {"Request Type", [&](std::size_t r) { return endpoints[r].req_ty.name; }},
        {"Response Type", [&](std::size_t r) { return endpoints[r].resp_ty.name; }},
    };
    text += "# Endpoints (by path):\n\n" + table(columns, endpoints.size());
  } else {
    const auto& topics = device.schema.topics_out;
    const Column columns[] = {
        {"Path", [&](std::size_t r) { return in_quotes(topics[r].path); }},
        {"Type Name", [&](std::size_t r) { return topics[r].ty.name; }},
    };
    text += "# Topics (by path):\n\n" + table(columns, topics.size());
  }
  return split_lines(trim(text));
}

void NormalWindow::render_device(Serial64 serial, Buffer& buf, const Rect& area) const {
  using C = Constraint;
  // The two fixed rows are served before the content: 24 rows give 22, 1 and 1, while a single row
  // goes to the rule and leaves the content and the bar empty.
  const auto [content, rule, bar] =
      split(area, Direction::Vertical, std::array{C::min(0), C::length(1), C::length(1)});

  switch (tab) {
    case INFO:
      // When the registry has no such device the content stays undrawn, but the rule and the bar
      // still appear.
      if (auto device = devices->get_device(serial)) {
        draw_plain_list(buf, content, items_of(info_lines(*device)));
      }
      break;
    case LOGS:
      draw_plain_list(buf, content, log_items(devices->most_recent_logs(serial, content.height)));
      break;
    case ENDPOINTS:
    case TOPICS:
      if (auto device = devices->get_device(serial)) {
        draw_plain_list(buf, content,
                        items_of(schema_lines(*device, static_cast<Tab>(tab), content.width)));
      }
      break;
    case HISTORY:
      render_history_tab(serial, buf, content);
      break;
    // TRACING lands here; its events belong to the service, so the serial is not passed on.
    default:
      render_traces(buf, content);
      break;
  }

  if (!rule.empty()) buf.set_string(rule.x, rule.y, std::string(rule.width, '-'), rule.width, {});
  draw_tabs(buf, bar, TAB_TITLES, tab, Style::reversed_video(), " ");
}

}  // namespace tarnwick::ui::normal_window
