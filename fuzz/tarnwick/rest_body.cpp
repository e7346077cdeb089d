// A REST request body, as any client could send it. The first byte picks the record and how the
// body arrives in chunks; the rest is the body. Checks, besides "no crash":
// - the accumulator keeps exactly the body up to the limit and refuses anything longer;
// - every refusal is a 400 with the reader's framing;
// - a record read comes out the same when written back in object and in array form;
// - a document that nlohmann::json reads whole, with the record's shape, is read by us too, to
//   the same values; one that names a member of the record twice is refused.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tarnwick/api/rest/body.h"

namespace {

namespace body = tarnwick::api::rest::body;
using nlohmann::json;
using tarnwick_api_icd::rest::ProxyRequest;
using tarnwick_api_icd::rest::PublishRequest;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_refusal(const body::BodyError& error) {
  check(error.status == 400);
  check(error.message.starts_with("unable to parse JSON body: "));
  check(error.message.find(" at line ") != std::string::npos);
}

std::size_t depth(const json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& inner : value) deepest = std::max(deepest, depth(inner));
    return deepest + 1;
  }
  return 0;
}

json members(const ProxyRequest& r) {
  return {{"path", r.path},
          {"req_key", r.req_key},
          {"resp_key", r.resp_key},
          {"seq_no", r.seq_no},
          {"body", r.body}};
}
json members(const PublishRequest& r) {
  return {{"path", r.path}, {"topic_key", r.topic_key}, {"seq_no", r.seq_no}, {"body", r.body}};
}
json elements(const ProxyRequest& r) {
  return json::array({r.path, r.req_key, r.resp_key, r.seq_no, r.body});
}
json elements(const PublishRequest& r) {
  return json::array({r.path, r.topic_key, r.seq_no, r.body});
}

// Whether nlohmann's reading of the whole text has the record's shape: every member present with
// its type, within the nesting limit.
bool has_shape(const json& doc, const json& like) {
  if (depth(doc) > body::NESTING_LIMIT || doc.size() != like.size()) return false;
  const auto fits = [](const json& value, const json& sample) {
    if (sample.is_string()) return value.is_string();
    if (!sample.is_number()) return true;  // body
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 4294967295u;
    return value.is_number_integer() && value.get<std::int64_t>() == 0;
  };
  if (doc.is_array()) {
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (!fits(doc[i], like[i])) return false;
    }
    return true;
  }
  for (const auto& [name, sample] : like.items()) {
    if (!doc.contains(name) || !fits(doc[name], sample)) return false;
  }
  return true;
}

template <class Record>
void read_record(std::string_view text,
                 std::expected<Record, body::BodyError> (*parse)(std::string_view)) {
  const auto record = parse(text);
  if (record) {
    check(parse(members(*record).dump()) == *record);
    check(parse(elements(*record).dump()) == *record);
  } else {
    check_refusal(record.error());
  }
  // nlohmann::json keeps the last of a repeated member: note the record's own names as they come.
  const json sample = members(Record{});
  bool repeated = false;
  json seen = json::object();
  const json doc = json::parse(
      text,
      [&](int level, json::parse_event_t event, json& parsed) {
        if (level == 1 && event == json::parse_event_t::key && sample.contains(parsed)) {
          repeated = repeated || seen.contains(parsed);
          seen[parsed.get<std::string>()] = true;
        }
        return true;
      },
      false);
  if (doc.is_discarded() || !doc.is_structured()) return;
  if (doc.is_array()) {
    if (has_shape(doc, elements(Record{}))) check(record && elements(*record) == doc);
    return;
  }
  if (repeated) {
    check(!record);
    return;
  }
  json known = json::object();
  for (const auto& [name, value] : doc.items()) {
    if (sample.contains(name)) known[name] = value;
  }
  if (has_shape(known, sample) && depth(doc) <= body::NESTING_LIMIT) {
    check(record && members(*record) == known);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  body::Accumulator acc;
  const std::size_t chunk = 1 + (mode >> 1);
  for (std::size_t at = 0; at < text.size(); at += chunk) acc.feed(text.substr(at, chunk));
  check(acc.received() == text.size());
  const auto bytes = std::move(acc).finish();
  if (text.size() <= body::DEFAULT_LIMIT) {
    check(bytes == std::string(text));
  } else {
    check(!bytes && bytes.error().message == "request body exceeded maximum size of 1024 bytes");
  }

  // The content-type check on the body's first line, as if it were the header.
  const auto checked = body::check_content_type(text.substr(0, text.find('\n')));
  if (!checked) check(checked.error().status == 400);

  // The reader must be safe on any input, not only on what the size limit lets through.
  if (mode & 1) {
    read_record<PublishRequest>(text, body::parse_publish_request);
  } else {
    read_record<ProxyRequest>(text, body::parse_proxy_request);
  }
  return 0;
}
