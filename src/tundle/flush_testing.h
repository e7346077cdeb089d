#pragma once
// For tests that need a partition's writes on disk: what the background workers would do, done
// at once on the calling thread.

#include <gtest/gtest.h>

#include "tundle/compaction/worker.h"
#include "tundle/flush/worker.h"
#include "tundle/test_util.h"

namespace tundle::testing {

// Seals the partition's memtable, flushes it to a segment and runs the compactions that queues
// (which record the partition's flushed marker first).
inline void flush_and_compact(tx::keyspace::TransactionalKeyspace& ks,
                              const tx::partition::TransactionalPartitionHandle& p) {
  ASSERT_TRUE(unwrap(p.inner().rotate_memtable()));
  ASSERT_TRUE(flush::worker::run_pass(*ks.inner(), 2));
  while (auto q = ks.inner()->compaction_manager().pop())
    compaction::worker::compact(*ks.inner(), *q);
}

}  // namespace tundle::testing
