/*
 * Opens a finished segment file from its end: the trailer has a fixed size and place and tells
 * where the metadata record starts. Blob records are not read, so damage inside them goes
 * unnoticed here.
 */
#include "brindle/segment/segment.h"

#include <algorithm>

#include "brindle/segment/trailer.h"

namespace brindle::segment {

Result<Segment> Segment::recover(fsio::FileSystem& files, std::uint64_t id,
                                 std::filesystem::path path) {
  auto file = files.open_read(path);
  if (!file) return error::io_failure(file.error());
  auto size = (*file)->size();
  if (!size) return error::io_failure(size.error());
  if (*size < trailer::TRAILER_SIZE) return error::io_failure(IoError::eof());

  // Cannot wrap after the size check. A file of 1000 bytes has its trailer at 744; a metadata
  // offset of 700 then leaves 44 bytes to read.
  const std::uint64_t trailer_start = *size - trailer::TRAILER_SIZE;
  std::string bytes(trailer::TRAILER_SIZE, '\0');
  if (auto r = (*file)->read_exact_at(trailer_start, bytes.data(), bytes.size()); !r) {
    return error::io_failure(r.error());
  }
  auto trailer = trailer::SegmentFileTrailer::decode_from(bytes);
  if (!trailer) return std::unexpected(trailer.error());
  if (trailer->metadata_offset > trailer_start) return error::io_failure(IoError::eof());

  // The cap keeps a wrong offset, such as 0 in a huge file, from causing a huge read.
  bytes.resize(
      std::min<std::uint64_t>(trailer_start - trailer->metadata_offset, meta::MAX_METADATA_SIZE));
  if (auto r = (*file)->read_exact_at(trailer->metadata_offset, bytes.data(), bytes.size()); !r) {
    return error::io_failure(r.error());
  }
  auto metadata = meta::Metadata::decode_from(bytes);
  if (!metadata) return std::unexpected(metadata.error());
  return Segment{id, std::move(path), std::move(*metadata), trailer->metadata_offset};
}

}  // namespace brindle::segment
