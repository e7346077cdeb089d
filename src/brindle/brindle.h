#pragma once
// brindle: the value log, the append-only files that hold large values (and the name
// slice/slice_arc.h gives fsio's byte slices). Builds on fsio (xxHash for checksums). This header
// is the value log itself: start here, then segment/ (the log's files).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "brindle/blob_cache.h"
#include "brindle/compression.h"
#include "brindle/handle.h"
#include "brindle/lru.h"
#include "brindle/manifest.h"
#include "brindle/segment/multi_writer.h"
#include "fsio/file_system.h"

namespace brindle::brindle {

inline constexpr const char* MARKER_FILE = ".vlog";

// The next id of a value log opened or created in this process.
std::uint64_t get_next_vlog_id();

struct Config {
  std::uint64_t segment_size_bytes = 64ull * 1024 * 1024;      // target size of a segment file
  std::shared_ptr<const compression::Compressor> compression;  // none: values stored as they are
  std::shared_ptr<blob_cache::BlobCache> blob_cache;  // none: a cache of its own, of 16 MiB
  std::shared_ptr<fsio::FileSystem> file_system = fsio::os();
};

// A folder of append-only segment files holding large values, the manifest that lists the live
// ones, and a shared cache of values read. Nothing is ever removed from it. Copies share one
// value log.
//
// Lock order: `rollover_guard`, then the manifest's segment map. Readers take only the map's
// read lock, for the lookup; file work happens outside every lock, each read with a file
// handle of its own.
class ValueLog {
 public:
  // Opens the value log in `folder` (its "blobs" folder), creating it when it has no marker. An
  // open that fails deletes nothing; one that works deletes the segments its manifest does not
  // name (see SegmentManifest::recover), once the manifest's name is durable (fsio::Leftovers).
  static Result<ValueLog> open(const std::filesystem::path& folder, Config config);
  // The same, adding those segments to `leftovers` for the caller to delete once everything it
  // opens with the value log has opened; after an open that fails, nothing of them is to be
  // deleted.
  static Result<ValueLog> open(const std::filesystem::path& folder, Config config,
                               fsio::Leftovers& leftovers);

  // The value of the blob at `handle`: absent when the handle's segment is not registered or no
  // blob record starts there. A stored value that would expand beyond `max_size` bytes (the
  // length an index entry gives, when known) is damage.
  Result<std::optional<Slice>> get_with_prefetch(
      const handle::ValueHandle& handle,
      std::uint64_t max_size = std::numeric_limits<std::uint32_t>::max()) const;

  // A writer for one flush; draws its first segment id and creates that file. With `progress`,
  // its files are synced in steps and the bytes synced are added there as the disk takes them
  // (fsio::BufferedWriter::count_synced).
  Result<segment::multi_writer::MultiWriter> get_writer(
      std::atomic<std::uint64_t>* progress = nullptr) const;
  // Ends the flush's writer and makes its segments readable, rewriting "vlog_manifest" (also
  // when nothing was written). Registrations are serialised. When the files cannot be ended,
  // they are deleted; when the manifest cannot be rewritten, they stay (the file on disk may
  // list them) until an open finds them unlisted.
  Result<void> register_writer(segment::multi_writer::MultiWriter writer) const;

  std::uint64_t id() const { return inner_->id; }
  const std::filesystem::path& path() const { return inner_->path; }
  const manifest::SegmentManifest& manifest() const { return inner_->manifest; }
  const std::shared_ptr<blob_cache::BlobCache>& blob_cache() const {
    return inner_->config.blob_cache;
  }

 private:
  // Segment files kept open per log. Mapped ones cost an address range and no descriptor, so
  // a log spread over many segments (one per flush) is read without reopening; files read
  // through descriptors (where mapping fails) are held to a few.
  static constexpr std::uint64_t OPEN_SEGMENT_FILES = 1024;
  static constexpr std::uint64_t OPEN_UNMAPPED_FILES = 16;
  struct SegmentIdHash {
    std::size_t operator()(std::uint64_t id) const noexcept { return lru::hash_triple(0, id, 0); }
  };
  struct Inner {
    std::uint64_t id;
    std::filesystem::path path;
    Config config;
    manifest::SegmentManifest manifest;
    std::shared_ptr<std::atomic<std::uint64_t>> id_generator;
    std::mutex rollover_guard;
    // Segment files stay open between reads (a read costs a copy, not open and close too); a
    // handle that leaves is closed once the last read holding it is done. Segments are never
    // removed while the log is open, so a handle cannot outlive its file's place in the log.
    lru::ShardedLru<std::uint64_t, std::shared_ptr<fsio::ReadFile>, SegmentIdHash> open_files{
        OPEN_SEGMENT_FILES};
  };
  explicit ValueLog(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  static Result<ValueLog> create(const std::filesystem::path& folder, Config config);
  static Result<ValueLog> recover(const std::filesystem::path& folder, Config config,
                                  fsio::Leftovers& leftovers);
  static ValueLog make(const std::filesystem::path& folder, Config config,
                       manifest::SegmentManifest manifest, std::uint64_t next_segment_id);

  std::shared_ptr<Inner> inner_;
};

}  // namespace brindle::brindle
