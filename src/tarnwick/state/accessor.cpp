/*
 * Logs the unreadable places of a table once each and words the fatal stop for a table operation
 * that failed. Nothing here depends on key or value types, so the accessor templates share it.
 */
#include "tarnwick/state/accessor.h"

#include <string>

#include "tarnwick/fatal.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/trace_target.h"
#include "trace/trace.h"

namespace tarnwick::state::accessor::detail {

void UnreadableLog::report(std::string_view table, const tundle::error::Error& e) {
  if (RegistryTx::held_by_this_thread()) return;
  const std::string file = e.where() != nullptr ? e.where()->file : std::string(table);
  const std::optional<std::uint64_t> block =
      e.storage() != nullptr ? e.storage()->block() : std::nullopt;
  // With a block offset the text is like "f at 4096", so different errors at that block count as
  // one place.
  std::string place = block ? file + " at " + std::to_string(*block) : e.to_string();
  {
    std::lock_guard lock(mutex_);
    if (!logged_.insert(std::move(place)).second) return;
  }
  const std::string error = e.to_string();
  if (block) {
    TRACE_WARN("Unreadable block in the database", ("table", table), ("file", file),
               ("offset", *block), ("error", error));
  } else {
    TRACE_WARN("Unreadable data in the database", ("table", table), ("error", error));
  }
}

void stop(std::string_view what, std::string_view table, std::string_view cause) {
  std::string step = "registry: ";
  step += what;
  step += " of table \"";
  step += table;
  step += '"';
  // For "opening" and the table "logs" the step reads: registry: opening of table "logs".
  fatal_stop(step, cause);
}

void stop(std::string_view what, std::string_view table, const tundle::error::Error& e) {
  stop(what, table, e.to_string());
}

}  // namespace tarnwick::state::accessor::detail
