#include <algorithm>
#include <cerrno>

#include "sedgeline/compaction/stream.h"
#include "sedgeline/fatal.h"
#include "sedgeline/tree/tree.h"

namespace sedgeline::tree {

Result<segment::writer::Writer> Tree::flush_writer(inner::MemtableId memtable_id,
                                                   std::atomic<std::uint64_t>* progress) const {
  const config::Config& cfg = inner_->config();
  segment::writer::Options options{cfg.file_system(),     segments_folder(),      memtable_id,
                                   cfg.data_block_size(), cfg.index_block_size(), progress};
  auto writer = segment::writer::Writer::create(options);
  if (writer || writer.error().io() == nullptr || writer.error().io()->os_code != EEXIST) {
    return writer;
  }
  // An earlier attempt for this memtable left the file: its write or its registration failed.
  // A levels file on disk may name it only when that registration failed at or after the rename
  // of the levels file; then the levels are unsettled and nothing more is registered, so the
  // flush gives up too. Otherwise no list names it, and it is written afresh. (A name the levels
  // hold is never a memtable's; were it one, a fresh id would keep the segment's file.)
  auto listed =
      inner_->with_levels_read([&](const level_manifest::LevelManifest& m) -> Result<bool> {
        if (const auto& cause = m.unsettled()) return std::unexpected(error::Error(*cause));
        return m.may_be_listed(memtable_id);
      });
  if (!listed) return std::unexpected(listed.error());
  if (*listed) {
    options.segment_id = inner_->segment_id_counter()->fetch_add(1);
  } else {
    SEDGELINE_CHECK(cfg.file_system()->remove(segments_folder() / std::to_string(memtable_id)));
  }
  return segment::writer::Writer::create(std::move(options));
}

Result<std::optional<segment::Segment>> Tree::flush_memtable(
    std::uint64_t segment_id, const memtable::Memtable& memtable, SeqNo seqno_threshold,
    std::atomic<std::uint64_t>* progress) const {
  const config::Config& cfg = inner_->config();
  SEDGELINE_TRY(writer, flush_writer(segment_id, progress));
  segment_id = writer.options().segment_id;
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
      // On an error the segments' files stay: a levels file on disk may name them when the
      // write failed at or after its rename. A flush tried again writes over such a file only
      // when no list may name it (flush_writer).
      SEDGELINE_CHECK(levels.atomic_swap(std::move(segments), 0, {}));
      // The data is in level 0 now; readers that miss it in the memtables find it there.
      inner_->retire_sealed_memtables(done);
      return {};
    });
  });
}

}  // namespace sedgeline::tree
