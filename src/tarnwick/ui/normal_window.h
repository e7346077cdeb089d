#pragma once
// The UI's one window: the device list's state and the view of the selected device with its six
// tabs (INFO, LOGS, ENDPOINTS, TOPICS, HISTORY, TRACING), or the service's trace events when no
// device is known. Every frame re-reads what it shows from the registry, each read in a snapshot
// of its own; the window keeps only the sorted device list, the list's view state, the selection
// and the tab.
//
// The text of each tab is built by the functions below from what the registry returned, so that
// it can be checked without a terminal; the render_ functions read the registry and draw.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/state/devices.h"
#include "tarnwick/tracing/record.h"
#include "tarnwick/ui/cell_buffer.h"
#include "tarnwick/ui/widgets.h"

namespace tarnwick::ui::normal_window {

using state::Bytes;
using state::DeviceHead;
using state::DeviceState;
using state::EndpointKey;
using state::LogKey;
using state::Serial64;
using state::TopicKey;
using velloc_rpc::host_client::EndpointReport;
using velloc_rpc::host_client::TopicReport;

inline constexpr std::uint8_t LAST_TAB = 5;
inline constexpr std::array<std::string_view, LAST_TAB + 1> TAB_TITLES = {
    "[ INFO ]", "[ LOGS ]", "[ ENDPOINTS ]", "[ TOPICS ]", "[ HISTORY ]", "[ TRACING ]"};
enum Tab : std::uint8_t { INFO, LOGS, ENDPOINTS, TOPICS, HISTORY, TRACING };

struct NormalWindow {
  std::shared_ptr<const state::Devices> devices;
  // The device table as sorted for display at the last frame; the arrows move through it. Only
  // each record's head is read (name and connection state are all the list shows).
  std::vector<std::pair<Serial64, DeviceHead>> device_cache;
  ListState list_state;
  std::optional<Serial64> selected;
  std::uint8_t tab = INFO;

  explicit NormalWindow(std::shared_ptr<const state::Devices> registry)
      : devices(std::move(registry)) {}

  // The device view of `serial` in `area`: the active tab's content, a rule and the tab bar.
  void render_device(Serial64 serial, Buffer& buf, const Rect& area) const;
  // The newest trace events of the service, as many as `area` has rows, with their date lines.
  void render_traces(Buffer& buf, const Rect& area) const;
  // The device's recorded traffic, the newest records of each table merged in time order.
  void render_history_tab(Serial64 serial, Buffer& buf, const Rect& area) const;
};

// ---- the tabs' text ----

// INFO: the stored record, one entry per line.
std::vector<std::string> info_lines(const DeviceState& device);
// LOGS: one item per line (newest first as read), oldest first, its time of day before it.
std::vector<ListItem> log_items(const std::vector<std::pair<LogKey, std::string>>& newest_first);
// ENDPOINTS or TOPICS: the device's own types flowed at `width` and the table of its endpoints or
// of the topics it publishes.
std::vector<std::string> schema_lines(const DeviceState& device, Tab tab, std::size_t width);

// One record of the HISTORY tab: published by the device, sent to it, or an endpoint body.
struct TorE {
  enum class Kind : std::uint8_t { TopicOut, TopicIn, Endpoint };
  Kind kind = Kind::TopicOut;
  std::variant<TopicKey, EndpointKey> key;
  Bytes body;

  // The id that carries the record's time.
  const velloc::Uuid& id() const;
};

// The HISTORY line of one record, its body decoded as JSON by the matching schema; "No Schema",
// "Uh Oh" or "Unexpected Key?" when it cannot be.
std::string render_history(const std::vector<TopicReport>& topics_out,
                           const std::vector<TopicReport>& topics_in,
                           const std::vector<EndpointReport>& endpoints, const TorE& record);
// The records of the three tables (each as read, in descending key order) in one list: each
// table's entries in ascending key order, topics before topics in before endpoints, then sorted
// by time keeping that order among equal times.
std::vector<TorE> merge_history(std::vector<std::pair<TopicKey, Bytes>> topics_out,
                                std::vector<std::pair<TopicKey, Bytes>> topics_in,
                                std::vector<std::pair<EndpointKey, Bytes>> endpoints);

// TRACING: the events (newest first, as read) oldest first, a date line before the first event
// of every local day.
std::vector<std::string> trace_lines(
    const std::vector<std::pair<velloc::Uuid, tracing::TraceEvent>>& newest_first);
// One event's line: time, level, location, message and the other fields.
std::string trace_line(const LocalDateTime& time, const tracing::TraceEvent& event);

}  // namespace tarnwick::ui::normal_window
