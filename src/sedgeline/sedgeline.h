#pragma once
// sedgeline: the LSM tree: memtables, segment files, levels, compaction, and the blob tree that
// keeps large values in brindle's value log. Builds on fsio and brindle. Start with config.h (open
// a tree), any_tree.h and snapshot.h; tree/tree.h holds the tree itself.

#include "sedgeline/any_tree.h"
#include "sedgeline/block_cache.h"
#include "sedgeline/compaction/fifo.h"
#include "sedgeline/compaction/leveled.h"
#include "sedgeline/compaction/maintenance.h"
#include "sedgeline/compaction/tiered.h"
#include "sedgeline/config.h"
#include "sedgeline/descriptor_table.h"
#include "sedgeline/error.h"
#include "sedgeline/snapshot.h"
