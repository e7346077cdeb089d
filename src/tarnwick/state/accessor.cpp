#include "tarnwick/state/accessor.h"

#include <string>

#include "tarnwick/fatal.h"

namespace tarnwick::state::accessor::detail {

void stop(std::string_view what, std::string_view table, std::string_view cause) {
  std::string step = "registry: ";
  step += what;
  step += " of table \"";
  step += table;
  step += '"';
  fatal_stop(step, cause);
}

void stop(std::string_view what, std::string_view table, const tundle::error::Error& e) {
  stop(what, table, e.to_string());
}

}  // namespace tarnwick::state::accessor::detail
