/*
 * Holds the endpoints and finds the one for a request. add checks and splits a path template once;
 * route compares the stored segments with the decoded ones of the request. Entries are tried in
 * the order they were added and the first fit wins, so a template with {devid} takes requests from
 * a literal one added after it with the same method.
 */
#include "tarnwick/api/rest/router.h"

#include <stdexcept>

#include "tarnwick/api/rest/path.h"

namespace tarnwick::api::rest {
namespace {

constexpr std::string_view DEVID = "{devid}";

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Options:
      return "OPTIONS";
  }
  return "";
}

void EndpointTable::add(Entry entry) {
  Compiled c{std::move(entry), {}, std::nullopt};
  std::string_view path = c.entry.path;
  if (!path.starts_with('/')) throw std::invalid_argument("path template must start with /");
  while (!path.empty()) {
    path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    // Keeps the slash for the next round to drop, so a trailing slash leads to an empty segment
    // and is refused.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    if (seg.empty()) throw std::invalid_argument("empty segment in a path template");
    if (seg.find_first_of("{}") != std::string_view::npos) {
      if (seg != DEVID || c.devid_at) throw std::invalid_argument("bad path variable");
      // Taken before the push, so it is the variable's own index: 1 for "/a/{devid}".
      c.devid_at = c.segments.size();
    }
    c.segments.emplace_back(seg);
  }
  for (const Compiled& other : entries_) {
    if (other.entry.method == c.entry.method && other.segments == c.segments) {
      throw std::invalid_argument("conflicting endpoint " + std::string(c.entry.operation_id));
    }
  }
  entries_.push_back(std::move(c));
}

Route EndpointTable::route(std::string_view method, std::string_view target) const {
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query =
      q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  const std::optional<std::vector<std::string>> segments = path_segments(path);
  if (!segments) return HandlerError{400, "invalid path encoding", {}};
  bool path_matched = false;
  for (const Compiled& c : entries_) {
    if (c.segments.size() != segments->size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < c.segments.size(); ++i) {
      // Without a variable devid_at is empty and equals no index, so each segment is compared.
      same = i == c.devid_at || c.segments[i] == (*segments)[i];
    }
    if (!same) continue;
    path_matched = true;
    // A later entry may have the same path under this method; if none does, path_matched turns the
    // 404 into a 405.
    if (method_name(c.entry.method) != method) continue;
    Params params;
    if (c.devid_at) params.devid = (*segments)[*c.devid_at];
    params.query = std::string(query);
    // Points into the table, which must outlive the result.
    return Routed{&c.entry, std::move(params)};
  }
  if (path_matched) return HandlerError{405, "Method Not Allowed", {}};
  return HandlerError{404, "Not Found", {}};
}

}  // namespace tarnwick::api::rest
