#pragma once
// fsio: the one file layer of the storage stack: byte slices, the I/O error, the file system
// (the operating system's, or one a test hands in), durable whole files and the UTF-8 check.
// Builds on no library of ours. Start with file_system.h, then whole_file.h and slice.h.

#include "fsio/buffered.h"
#include "fsio/fd.h"
#include "fsio/file_system.h"
#include "fsio/io_error.h"
#include "fsio/leftovers.h"
#include "fsio/slice.h"
#include "fsio/utf8.h"
#include "fsio/whole_file.h"
