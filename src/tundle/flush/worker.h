#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sedgeline/segment/segment.h"
#include "tundle/flush/manager.h"
#include "tundle/keyspace_inner.h"

namespace tundle::flush::worker {

// What the flush of one partition's tasks achieved: the leading run of tasks, in queue order,
// whose memtables were written (with or without a segment: a memtable whose versions were all
// garbage makes none). A task after the first failure is not counted even when its own flush
// worked: registering it would put newer writes on disk while older ones are still only in
// memory, and journal maintenance would take that for all of them being on disk.
struct MultiFlushResultItem {
  partition::PartitionHandle partition;
  std::vector<std::uint64_t> flushed_ids;
  std::vector<sedgeline::segment::Segment> created_segments;
  std::uint64_t size = 0;  // approximate bytes of the flushed memtables
};

// Flushes the tasks of one partition, one thread per task, their files synced in steps and counted
// in `progress` as the disk takes them (KeyspaceInner::flush_progress).
MultiFlushResultItem run_multi_flush(const manager::TaskList& tasks, sedgeline::SeqNo gc_seqno,
                                     background::ErrorReporter& errors,
                                     std::atomic<std::uint64_t>& progress);

// One pass of the flusher: flushes up to `flush_workers` queued memtables (oldest of each
// partition first), registers the segments, then lets journal maintenance delete the journals no
// longer needed, and hands the free memory of the process's arenas back to the system (what the
// flushed memtables held, once nothing else holds them). A failed flush or registration leaves
// its tasks queued for a later pass. False when nothing was queued.
bool run_pass(keyspace::KeyspaceInner& keyspace, std::uint64_t flush_workers);

// The "flusher" thread: one pass per permit of the flush semaphore, and one whenever failed
// flushes are due again, until the keyspace stops.
void run_flusher(std::shared_ptr<keyspace::KeyspaceInner> keyspace);

}  // namespace tundle::flush::worker
