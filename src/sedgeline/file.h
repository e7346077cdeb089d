#pragma once

#include "brindle/file.h"

// The tree reaches the disk through the file layer it shares with the value log.
namespace sedgeline {
namespace file = brindle::file;
}  // namespace sedgeline
