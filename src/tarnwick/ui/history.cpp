// The HISTORY tab: the device's recorded traffic in time order. Each table gives its last N rows
// in key order (paths that sort last come first, not the newest across paths), so the view shows
// the newest records of what was read, merged by their ids' time.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tarnwick/ui/format.h"
#include "tarnwick/ui/normal_window.h"
#include "velloc_dyn/de.h"

namespace tarnwick::ui::normal_window {

namespace {

// The body as compact JSON by `schema`; trailing bytes are ignored.
std::optional<std::string> json_of(const velloc_schema::schema::owned::OwnedNamedType& schema,
                                   const Bytes& body) {
  // Fails when the body does not fit the schema; the callers then show "Uh Oh" instead of the
  // record.
  auto decoded = velloc_dyn::de::de_named_type(schema, body);
  if (!decoded) return std::nullopt;
  // The indent of -1 keeps the JSON on one line, and text outside ASCII is not escaped. With
  // `replace`, invalid UTF-8 in a string becomes a replacement character, where the default
  // handler would throw.
  return decoded->first.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The schema is found by the record's key alone; the path is only printed. A failure gives a fixed
// text without time or path, so the record still takes up its row.
std::string topic_line(const std::vector<TopicReport>& topics, const TopicKey& key,
                       const Bytes& body, std::string_view arrow) {
  const auto topic = std::find_if(topics.begin(), topics.end(),
                                  [&](const TopicReport& t) { return t.key == key.key; });
  if (topic == topics.end()) return "No Schema";
  const std::optional<std::string> json = json_of(topic->ty, body);
  if (!json) return "Uh Oh";
  return fmt::format("{}: {} '{}' {}", time_of_day(id_to_time(key.id)), arrow, key.path, *json);
}

// Finds the endpoint by path, then compares the key with its request and response keys to learn
// the direction and the schema for the body. A known path with neither key gives "Unexpected
// Key?". The sequence number is padded to eight hex digits, so 255 prints as 000000FF.
std::string endpoint_line(const std::vector<EndpointReport>& endpoints, const EndpointKey& key,
                          const Bytes& body) {
  const auto endpoint = std::find_if(endpoints.begin(), endpoints.end(),
                                     [&](const EndpointReport& e) { return e.path == key.path; });
  if (endpoint == endpoints.end()) return "No Schema";
  std::string_view marker;
  const velloc_schema::schema::owned::OwnedNamedType* schema = nullptr;
  // When the request and response keys are equal, the direction cannot be told: the record is
  // marked "<E>" and decoded with the request type.
  if (key.key == endpoint->req_key) {
    marker = endpoint->req_key == endpoint->resp_key ? "<E>" : "E->";
    schema = &endpoint->req_ty;
  } else if (key.key == endpoint->resp_key) {
    marker = "<-E";
    schema = &endpoint->resp_ty;
  } else {
    return "Unexpected Key?";
  }
  const std::optional<std::string> json = json_of(*schema, body);
  if (!json) return "Uh Oh";
  return fmt::format("{}: {} '{}' ({:08X}) {}", time_of_day(id_to_time(key.msg_id)), marker,
                     key.path, key.seq_no, *json);
}

// Walks the rows backwards, so that a table read from its last key down is appended in rising key
// order, and moves each key and body out of its own copy of the list.
template <class K>
void append_ascending(std::vector<TorE>& out, TorE::Kind kind,
                      std::vector<std::pair<K, Bytes>> descending) {
  for (auto it = descending.rbegin(); it != descending.rend(); ++it) {
    out.push_back(TorE{kind, std::move(it->first), std::move(it->second)});
  }
}

}  // namespace

// The id that carries the record's time, whichever kind of key it holds. The reference points into
// the record and lasts no longer than it does.
const velloc::Uuid& TorE::id() const {
  if (const auto* topic = std::get_if<TopicKey>(&key)) return topic->id;
  return std::get<EndpointKey>(key).msg_id;
}

// The record's kind must match the key type it holds, or std::get throws; merge_history() pairs
// them correctly. The kind also picks the topic list to search, as both topic directions share one
// key type.
std::string render_history(const std::vector<TopicReport>& topics_out,
                           const std::vector<TopicReport>& topics_in,
                           const std::vector<EndpointReport>& endpoints, const TorE& record) {
  switch (record.kind) {
    case TorE::Kind::TopicOut:
      return topic_line(topics_out, std::get<TopicKey>(record.key), record.body, "<-T");
    case TorE::Kind::TopicIn:
      return topic_line(topics_in, std::get<TopicKey>(record.key), record.body, "T->");
    default:
      return endpoint_line(endpoints, std::get<EndpointKey>(record.key), record.body);
  }
}

std::vector<TorE> merge_history(std::vector<std::pair<TopicKey, Bytes>> topics_out,
                                std::vector<std::pair<TopicKey, Bytes>> topics_in,
                                std::vector<std::pair<EndpointKey, Bytes>> endpoints) {
  std::vector<TorE> records;
  records.reserve(topics_out.size() + topics_in.size() + endpoints.size());
  append_ascending(records, TorE::Kind::TopicOut, std::move(topics_out));
  append_ascending(records, TorE::Kind::TopicIn, std::move(topics_in));
  append_ascending(records, TorE::Kind::Endpoint, std::move(endpoints));
  // The sort has to be stable: records with the same instant keep the order in which they were
  // appended, outgoing topics first, then incoming ones, then endpoints, each in key order.
  std::stable_sort(records.begin(), records.end(), [](const TorE& a, const TorE& b) {
    return id_to_time(a.id()).instant < id_to_time(b.id()).instant;
  });
  return records;
}

void NormalWindow::render_history_tab(Serial64 serial, Buffer& buf, const Rect& area) const {
  const std::size_t rows = area.height;
  const std::optional<DeviceState> device = devices->get_device(serial);
  // A device that is no longer known leaves the area as it was.
  if (!device) return;
  const auto& tables = devices->tables();
  // Each table is asked for a full screen of rows, because one table alone may hold all the
  // records to be shown.
  const std::vector<TorE> records =
      merge_history(devices->most_recent_history(tables.topics, serial, rows),
                    devices->most_recent_history(tables.topics_in, serial, rows),
                    devices->most_recent_history(tables.endpoints, serial, rows));
  std::vector<ListItem> items;
  // Keeps the end of the merged list, so the latest record is at the bottom: with 10 rows and 25
  // records, drawing starts at index 15. The comparison keeps the unsigned subtraction from
  // wrapping when there are fewer records than rows.
  const std::size_t first = records.size() > rows ? records.size() - rows : 0;
  for (std::size_t i = first; i < records.size(); ++i) {
    items.push_back(
        ListItem::from_text(render_history(device->schema.topics_out, device->schema.topics_in,
                                           device->schema.endpoints, records[i])));
  }
  draw_plain_list(buf, area, items);
}

}  // namespace tarnwick::ui::normal_window
