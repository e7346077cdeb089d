#pragma once
// Record ids: UUID version 7, the millisecond Unix time in the first 48 bits, so byte order is
// time order.

#include <chrono>
#include <cstdint>
#include <optional>

#include "velloc/uuid.h"

namespace tarnwick::state {

// A fresh id of the current time. Ids taken anywhere in the process increase strictly in the order
// they are taken, within one millisecond too, and also when the system clock steps back (the ids
// then keep the last millisecond until the clock catches up).
velloc::Uuid new_uuid_v7();

// The Unix time in milliseconds that an id carries; absent unless it is a version 7 id.
std::optional<std::uint64_t> uuid_v7_millis(const velloc::Uuid& id);

}  // namespace tarnwick::state

namespace tarnwick {

// An instant with the local offset in force at that instant.
struct LocalDateTime {
  std::chrono::sys_time<std::chrono::milliseconds> instant;  // UTC
  std::chrono::seconds offset{0};                            // local time minus UTC

  std::chrono::local_time<std::chrono::milliseconds> local() const {
    return std::chrono::local_time<std::chrono::milliseconds>(instant.time_since_epoch() + offset);
  }
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The local date and time of a record id. Every stored id is version 7; anything else is a broken
// invariant of the registry and stops the process.
LocalDateTime id_to_time(const velloc::Uuid& id);

}  // namespace tarnwick
