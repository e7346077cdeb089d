#pragma once
// tundle: the embedded database: a keyspace of partitions (sedgeline trees), its journal, and
// transactions. Builds on sedgeline and brindle. Its public headers are this one and the ones it
// includes: start with tx/keyspace.h (open a keyspace), then tx/write/single_writer.h.
#include "tundle/config.h"
#include "tundle/error.h"
#include "tundle/partition/options.h"
#include "tundle/tx/keyspace.h"
#include "tundle/tx/partition.h"
#include "tundle/tx/read_tx.h"
#include "tundle/tx/write/single_writer.h"
