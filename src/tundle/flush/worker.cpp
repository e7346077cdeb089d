#include "tundle/flush/worker.h"

#include <malloc.h>

#include <thread>

#include "tundle/fatal.h"
#include "tundle/partition/partition.h"
#include "tundle/upkeep.h"

namespace tundle::flush::worker {

namespace {

template <class F>
std::thread start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace

MultiFlushResultItem run_multi_flush(const manager::TaskList& tasks, sedgeline::SeqNo gc_seqno,
                                     background::ErrorReporter& errors,
                                     std::atomic<std::uint64_t>& progress) {
  if (tasks.empty()) fatal("should always have at least one task");
  MultiFlushResultItem result{tasks.front()->partition, {}, {}, 0};
  const auto& tree = result.partition.any_tree();

  std::vector<sedgeline::Result<std::optional<sedgeline::segment::Segment>>> flushed(
      tasks.size(), std::unexpected(sedgeline::error::Error::unrecoverable()));
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    threads.push_back(start_thread([&, i] {
      flushed[i] =
          tree.flush_memtable(tasks[i]->id, *tasks[i]->sealed_memtable, gc_seqno, &progress);
    }));
  }
  for (auto& t : threads) t.join();

  const std::string& name = result.partition.name();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!flushed[i]) {
      // The task stays queued: the flusher tries it again once the pause is over.
      errors.failed(background::Work::Flush, name,
                    error::in_partition(std::move(flushed[i].error()), "flushing", name));
      return result;
    }
    result.flushed_ids.push_back(tasks[i]->id);
    result.size += tasks[i]->sealed_memtable->size();
    if (*flushed[i]) result.created_segments.push_back(std::move(**flushed[i]));
  }
  errors.succeeded(background::Work::Flush, name);
  return result;
}

bool run_pass(keyspace::KeyspaceInner& ks, std::uint64_t flush_workers) {
  auto collected = ks.lock_flush_manager()->collect_tasks(flush_workers);
  if (collected.empty()) return false;
  const sedgeline::SeqNo gc_seqno = ks.snapshot_tracker()->get_seqno_safe_to_gc();

  std::vector<MultiFlushResultItem> results(collected.size());
  std::vector<std::thread> threads;
  std::size_t n = 0;
  for (auto& [name, tasks] : collected) {
    threads.push_back(start_thread([&, i = n++, list = &tasks] {
      results[i] = run_multi_flush(*list, gc_seqno, ks.errors(), ks.flush_progress());
    }));
  }
  for (auto& t : threads) t.join();

  for (auto& r : results) {
    if (r.flushed_ids.empty()) continue;
    const auto& tree = r.partition.any_tree();
    const std::string& name = r.partition.name();
    if (auto registered = tree.register_segments(std::move(r.created_segments), r.flushed_ids);
        !registered) {
      // The tasks stay queued and are flushed again at a later pass, unless the failure left
      // the levels file unsettled: then nothing more can be registered.
      ks.errors().failed(background::Work::Registration, name,
                         error::in_partition(std::move(registered.error()), "registering", name));
      upkeep::give_up_on_unsettled_levels(ks, r.partition, background::Work::Registration);
      continue;
    }
    ks.errors().succeeded(background::Work::Registration, name);
    auto flush_manager = ks.lock_flush_manager();
    flush_manager->remove_tasks(r.partition.name(), r.flushed_ids);
    sync::saturating_sub(ks.write_buffer_size(), r.size);
    ks.compaction_manager().notify(r.partition);
  }

  upkeep::maintain(ks, *ks.lock_journal_manager());

  // The memtables just written go with their last holders, as a rule these tasks. Their entries
  // were allocated one by one by the threads that committed, among those threads' other memory,
  // and glibc keeps a freed block for its arena's later use, handing back to the system only the
  // free memory at an arena's top: what a flushed memtable held would stay with the process at its
  // highest for good. So the free pages of every arena go back now.
  collected.clear();
  ::malloc_trim(0);
  return true;
}

void run_flusher(std::shared_ptr<keyspace::KeyspaceInner> keyspace) {
  static constexpr background::Work FLUSHING[] = {background::Work::Flush,
                                                  background::Work::Registration};
  for (;;) {
    if (keyspace->stop_signal().is_set()) return;
    // A failed flush stays queued, and nothing else may come to wake the flusher for it: it wakes
    // by itself once the pause is over.
    if (auto retry = keyspace->errors().retry_in(FLUSHING)) {
      (void)keyspace->flush_semaphore().acquire_for(*retry);
    } else {
      keyspace->flush_semaphore().acquire();
    }
    if (keyspace->stop_signal().is_set()) return;
    run_pass(*keyspace, keyspace->config().flush_workers());
    // Passes that failed used up the permits of their tasks: once flushes work again, what they
    // left queued needs one.
    const std::size_t left = keyspace->read_flush_manager()->task_count();
    if (left > 0 && !keyspace->errors().retry_in(FLUSHING) &&
        keyspace->flush_semaphore().available() == 0) {
      keyspace->flush_semaphore().release();
    }
  }
}

}  // namespace tundle::flush::worker
