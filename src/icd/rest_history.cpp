#include "icd/rest_history.h"

#include <nlohmann/json.hpp>

#include "icd/rest.h"

namespace tarnwick_api_icd::rest {
namespace {

void append_id(std::string& out, const velloc::Uuid& id) {
  out += "{\"uuidv7\":\"";
  out += id.to_string();
  out += "\",\"msg\":";
}

}  // namespace

void append_json(std::string& out, const Log& log) {
  append_id(out, log.uuidv7);
  append_json_string(out, log.msg);
  out.push_back('}');
}

void append_json(std::string& out, const TopicMsg& m) {
  append_id(out, m.uuidv7);
  // Decoded texts are UTF-8 already; a stray byte is written as U+FFFD rather than failing.
  out += m.msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.push_back('}');
}

}  // namespace tarnwick_api_icd::rest
