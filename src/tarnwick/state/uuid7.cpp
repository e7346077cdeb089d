#include "tarnwick/state/uuid7.h"

#include <time.h>

#include <mutex>
#include <optional>
#include <random>

#include "tarnwick/fatal.h"

namespace tarnwick::state {

namespace {

// The 74 bits after the time: a 42-bit counter (the 12 bits after the version nibble and the 30
// bits after the variant) and 32 random bits. Each new millisecond starts the counter at a random
// value below 2^41, leaving at least 2^41 increments before it would run over; running over moves
// the id on to the next millisecond.
constexpr std::uint64_t COUNTER_BITS = 42;
constexpr std::uint64_t COUNTER_MAX = (std::uint64_t{1} << COUNTER_BITS) - 1;

class Generator {
 public:
  velloc::Uuid next() {
    const auto now =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::uint64_t ms = static_cast<std::uint64_t>(now.time_since_epoch().count());
    std::uint64_t time, counter;
    std::uint32_t tail;
    {
      std::lock_guard lock(mutex_);
      if (ms > last_ms_) {
        last_ms_ = ms;
        counter_ = rng_() >> (64 - (COUNTER_BITS - 1));
      } else if (counter_ == COUNTER_MAX) {
        ++last_ms_;
        counter_ = rng_() >> (64 - (COUNTER_BITS - 1));
      } else {
        ++counter_;
      }
      time = last_ms_;
      counter = counter_;
      tail = static_cast<std::uint32_t>(rng_());
    }
    velloc::Uuid id;
    auto& b = id.bytes;
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(time >> (40 - 8 * i));
    b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
    b[7] = static_cast<std::uint8_t>(counter >> 30);
    b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
    b[9] = static_cast<std::uint8_t>(counter >> 16);
    b[10] = static_cast<std::uint8_t>(counter >> 8);
    b[11] = static_cast<std::uint8_t>(counter);
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(tail >> (24 - 8 * i));
    return id;
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
};

}  // namespace

velloc::Uuid new_uuid_v7() {
  static Generator generator;
  return generator.next();
}

std::optional<std::uint64_t> uuid_v7_millis(const velloc::Uuid& id) {
  if ((id.bytes[6] >> 4) != 7) return std::nullopt;
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | id.bytes[i];
  return ms;
}

}  // namespace tarnwick::state

namespace tarnwick {

LocalDateTime id_to_time(const velloc::Uuid& id) {
  std::optional<std::uint64_t> ms = state::uuid_v7_millis(id);
  if (!ms) fatal_stop("reading the time of a record id", id.to_string() + " is not a version 7 id");
  LocalDateTime t;
  t.instant = std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(static_cast<std::int64_t>(*ms)));
  const time_t secs = static_cast<time_t>(*ms / 1000);
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) {
    fatal_stop("reading the time of a record id", "no local time for " + id.to_string());
  }
  t.offset = std::chrono::seconds(local.tm_gmtoff);
  return t;
}

}  // namespace tarnwick
