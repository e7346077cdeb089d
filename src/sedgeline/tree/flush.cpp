#include <algorithm>

#include "sedgeline/compaction/stream.h"
#include "sedgeline/fatal.h"
#include "sedgeline/tree/tree.h"

namespace sedgeline::tree {

Result<std::optional<segment::Segment>> Tree::flush_memtable(std::uint64_t segment_id,
                                                             const memtable::Memtable& memtable,
                                                             SeqNo seqno_threshold) const {
  const config::Config& cfg = inner_->config();
  SEDGELINE_TRY(writer,
                segment::writer::Writer::create({cfg.file_system(), segments_folder(), segment_id,
                                                 cfg.data_block_size(), cfg.index_block_size()}));
  writer.use_compression(cfg.compression());
  // Level-0 segments are read most often: their filters are sized for a low false-positive rate
  // whatever the configured bits per key.
  writer.use_bloom_policy(cfg.bloom_bits_per_key() >= 0
                              ? segment::writer::BloomConstructionPolicy::fp(0.0001f)
                              : segment::writer::BloomConstructionPolicy::bpk(0));

  compaction::stream::CompactionStream stream(compaction::stream::MemtableItems{memtable.iter()},
                                              seqno_threshold);
  while (auto item = stream.next()) {
    // A memtable yields no errors.
    if (auto written = writer.write(**item); !written) {
      std::move(writer).discard();
      return std::unexpected(written.error());
    }
  }
  auto segment = consume_writer(segment_id, std::move(writer));
  if (!segment) (void)cfg.file_system()->remove(segments_folder() / std::to_string(segment_id));
  return segment;
}

Result<void> Tree::register_segments(std::vector<segment::Segment> segments,
                                     std::span<const inner::MemtableId> flushed_ids) const {
  return critical("segment registration", [&]() -> Result<void> {
    std::vector<inner::MemtableId> done(flushed_ids.begin(), flushed_ids.end());
    for (const auto& s : segments) done.push_back(s.id());

    return inner_->with_levels_write([&](level_manifest::LevelManifest& levels) -> Result<void> {
      if (levels.level_count() == 0 && !segments.empty()) fatal("first level should exist");
      SEDGELINE_CHECK(levels.atomic_swap(std::move(segments), 0, {}));
      // The data is in level 0 now; readers that miss it in the memtables find it there.
      inner_->retire_sealed_memtables(done);
      return {};
    });
  });
}

}  // namespace sedgeline::tree
