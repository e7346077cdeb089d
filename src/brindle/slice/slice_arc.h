#pragma once
// The value log's name for the shared byte slices of the file layer: every library of the storage
// stack hands the same slices around.

#include "fsio/slice.h"

namespace brindle::slice::slice_arc {
using fsio::Slice;
using fsio::SliceIssuer;
}  // namespace brindle::slice::slice_arc

namespace brindle {
using fsio::Slice;
using fsio::SliceIssuer;
}  // namespace brindle
