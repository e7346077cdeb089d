#include "tundle/tx/write/stall.h"

#include <optional>
#include <thread>

#include "tundle/partition/partition.h"

namespace tundle::tx::write::stall {

using namespace std::chrono_literals;

namespace {

// The level-0 segment count of the tree when it lies in [min, max] and level 0 is not disjoint.
std::optional<std::size_t> level0_crowded(const sedgeline::tree::Tree& tree, std::size_t min,
                                          std::size_t max) {
  const std::size_t l = tree.first_level_segment_count();
  if (l < min || l > max || tree.is_first_level_disjoint()) return std::nullopt;
  return l;
}

bool above_nine_tenths(std::uint64_t value, std::uint64_t max) {
  return static_cast<double>(value) > 0.9 * static_cast<double>(max);
}

}  // namespace

void thread_sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

std::optional<std::chrono::milliseconds> write_halt(tundle::keyspace::KeyspaceInner& ks) {
  if (ks.journal().is_poisoned() || ks.stop_signal().is_set()) return std::nullopt;
  if (ks.write_buffer_size().load() > ks.config().max_write_buffer_size()) return 10ms;
  if (ks.journal_size() > ks.config().max_journaling_size()) return 100ms;
  return std::nullopt;
}

// One step per call, each reading afresh what the one before it read, so that a pause between two
// calls sees what the background threads did meanwhile.
Result<std::optional<std::chrono::nanoseconds>> Throttle::next() {
  if (!keyspace_) return std::nullopt;
  tundle::keyspace::KeyspaceInner& ks = *keyspace_;
  while (at_ < touched_.size() && !ks.stop_signal().is_set()) {
    if (ks.journal().is_poisoned()) return std::unexpected(ks.journal().poisoned_error());
    const tundle::partition::PartitionHandle& p = touched_[at_];
    const sedgeline::tree::Tree& tree = p.tree();
    const config::Config& config = p.inner().config;
    switch (step_) {
      case Step::Memtable:
        step_ = Step::Level0Stall;
        if (tree.active_memtable_size() > p.inner().options.max_memtable_size) {
          // A failed rotation leaves the memtable sealed and queued, and the journal growing:
          // it is tried again later (upkeep.h), and meanwhile the journals' budget holds the
          // writer here.
          (void)p.rotate_memtable();
          step_ = Step::JournalHalt;
        }
        break;
      case Step::JournalHalt: {
        const std::uint64_t j = ks.journal_size();
        if (j > config.max_journaling_size()) return 100ms;
        step_ = Step::Level0Halt;
        if (above_nine_tenths(j, config.max_journaling_size())) return 500ms;
        break;
      }
      case Step::Level0Halt:
        if (level0_crowded(tree, 32, SIZE_MAX)) {
          ks.compaction_manager().notify(p);
          return 10ms;
        }
        step_ = Step::Level0Stall;
        break;
      case Step::Level0Stall:
        step_ = Step::WriteBuffer;
        if (auto l = level0_crowded(tree, 20, 31)) {
          ks.compaction_manager().notify(p);
          return L0_DELAY[*l - 20];
        }
        break;
      case Step::WriteBuffer:
      case Step::WriteBufferHalt: {
        // A halt starts above the budget and goes on while the buffer is still at it.
        const std::uint64_t w = ks.write_buffer_size().load();
        const std::uint64_t max = config.max_write_buffer_size();
        if (step_ == Step::WriteBuffer ? w > max : w >= max) {
          step_ = Step::WriteBufferHalt;
          return 10ms;
        }
        step_ = Step::Memtable;
        ++at_;
        if (above_nine_tenths(w, max)) return 100ms;
        break;
      }
    }
  }
  if (ks.journal().is_poisoned()) return std::unexpected(ks.journal().poisoned_error());
  return std::nullopt;
}

Result<void> Throttle::run(const Sleeper& sleep) {
  for (;;) {
    TUNDLE_TRY(pause, next());
    if (!pause) return {};
    sleep(*pause);
  }
}

}  // namespace tundle::tx::write::stall
