#pragma once

// The database as its users see it: open a keyspace, open partitions, read and write through
// transactions.
#include "tundle/config.h"
#include "tundle/error.h"
#include "tundle/partition/options.h"
#include "tundle/tx/keyspace.h"
#include "tundle/tx/partition.h"
#include "tundle/tx/read_tx.h"
#include "tundle/tx/write/single_writer.h"
