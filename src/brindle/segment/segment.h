#pragma once

#include <cstdint>
#include <filesystem>

#include "brindle/segment/meta.h"
#include "fsio/file_system.h"

namespace brindle::segment {

// One registered, finished segment file of a value log.
struct Segment {
  std::uint64_t id = 0;
  std::filesystem::path path;
  meta::Metadata meta;
  // Where the metadata record starts: blob records lie before it.
  std::uint64_t metadata_offset = 0;

  // Reads the trailer and the metadata record of a finished file. Everything read is bounded
  // by the file: a metadata offset beyond the trailer is an unexpected end of file.
  static Result<Segment> recover(fsio::FileSystem& files, std::uint64_t id,
                                 std::filesystem::path path);
};

}  // namespace brindle::segment
