#include "sedgeline/compaction/worker.h"

#include <algorithm>
#include <map>
#include <optional>

#include "sedgeline/compaction/stream.h"
#include "sedgeline/fatal.h"
#include "sedgeline/merge.h"
#include "sedgeline/segment/multi_writer.h"
#include "sedgeline/segment/range.h"

namespace sedgeline::compaction::worker {

namespace {

using level_manifest::LevelManifest;
using SegmentMap = std::map<std::uint64_t, segment::Segment>;
using segment::writer::BloomConstructionPolicy;

constexpr std::uint64_t STOP_CHECK_INTERVAL = 100000;

Result<void> move_segments(level_manifest::LevelManifest& manifest, const Move& choice) {
  if (choice.dest_level >= manifest.level_count()) fatal("destination level should exist");
  SegmentMap all = manifest.get_all_segments();
  return manifest.atomic_change([&](std::vector<level_manifest::level::Level>& levels) {
    for (std::uint64_t id : choice.segment_ids) {
      auto it = all.find(id);
      if (it == all.end()) continue;
      for (auto& l : levels) l.remove(id);
      levels[choice.dest_level].insert(it->second);
    }
  });
}

// Runs under the manifest's write lock. `all` keeps the dropped segments: the caller lets it go
// once the lock is released, and files of segments nobody reads are deleted then.
Result<void> drop_segments(level_manifest::LevelManifest& manifest, const Drop& choice,
                           SegmentMap& all) {
  all = manifest.get_all_segments();
  SEDGELINE_CHECK(manifest.atomic_swap({}, 0, choice.segment_ids));
  for (std::uint64_t id : choice.segment_ids) {
    if (auto it = all.find(id); it != all.end()) it->second.mark_obsolete();
  }
  return {};
}

// Whether merging would only copy the inputs: they all lie in the level above the destination,
// their key ranges are disjoint from each other and from the destination's segments, every
// input holds one version per key (so the compaction stream drops nothing), and none holds a
// tombstone that a merge into the last level could leave out. Moving them then gives the same
// entries without rewriting them; only the cut of the outputs differs.
bool merge_only_copies(const level_manifest::LevelManifest& manifest, const Merge& choice) {
  if (choice.dest_level == 0 || choice.dest_level >= manifest.level_count()) return false;
  const auto& source = *manifest.level(choice.dest_level - 1u);
  std::vector<const segment::Segment*> inputs;
  for (const auto& s : source.segments) {
    if (std::binary_search(choice.segment_ids.begin(), choice.segment_ids.end(), s.id())) {
      inputs.push_back(&s);
    }
  }
  if (inputs.size() != choice.segment_ids.size()) return false;
  bool into_last_level = choice.dest_level + 1u == manifest.level_count();
  for (const auto* s : inputs) {
    const auto& m = s->metadata();
    if (m.item_count != m.key_count || (into_last_level && m.tombstone_count != 0)) return false;
  }
  std::sort(inputs.begin(), inputs.end(), [](const auto* a, const auto* b) {
    return a->key_range().min.view() < b->key_range().min.view();
  });
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i - 1]->key_range().overlaps(inputs[i]->key_range())) return false;
  }
  for (const auto& d : manifest.level(choice.dest_level)->segments) {
    for (const auto* s : inputs) {
      if (d.key_range().overlaps(s->key_range())) return false;
    }
  }
  return true;
}

BloomConstructionPolicy merge_bloom_policy(std::int8_t bits_per_key, std::uint8_t dest_level) {
  if (bits_per_key < 0) return BloomConstructionPolicy::bpk(0);
  if (dest_level == 0) return BloomConstructionPolicy::fp(0.0001f);
  if (dest_level == 1) return BloomConstructionPolicy::fp(0.001f);
  return BloomConstructionPolicy::bpk(static_cast<std::uint8_t>(bits_per_key));
}

// Decides whether a tombstone merged into the last level may be left out: only when nothing it
// shadows can survive the merge. Taken while the inputs are hidden, it sees every segment and
// memtable that could hold an older version of a key: versions only move between segments, and
// later writes carry higher seqnos.
class TombstoneGuard {
 public:
  // Taken under the manifest's lock, which the caller holds; the memtables' locks come after it.
  TombstoneGuard(const tree::inner::TreeInner& tree, const LevelManifest& manifest,
                 const SegmentIds& inputs, SeqNo inputs_highest_seqno, SeqNo threshold)
      : levels_(manifest.levels().begin(), manifest.levels().end()),
        inputs_(inputs),
        threshold_(threshold) {
    // Memtables hold newer data than segments unless flushes were registered out of order; only
    // such a memtable is kept for lookups.
    auto note = [&](const std::shared_ptr<memtable::Memtable>& m) {
      auto low = m->get_lowest_seqno();
      if (low && *low < inputs_highest_seqno) older_memtables_.push_back(m);
    };
    tree.with_memtables([&](const auto& active, const tree::inner::SealedMemtables& sealed) {
      note(active);
      for (const auto& [id, m] : sealed.list) note(m);
    });
  }

  // `entry` is a tombstone that the compaction stream let through: below the threshold it is
  // the only version of its key left in the merge.
  bool may_drop(const InternalValue& entry) const {
    SeqNo seqno = entry.key.seqno;
    if (seqno >= threshold_) return false;
    std::string_view key = entry.key.user_key.view();
    for (const auto& m : older_memtables_) {
      if (m->get(key, seqno)) return false;
    }
    bloom::BloomHash hash = bloom::BloomFilter::get_hash(key);
    for (const auto& level : levels_) {
      for (const auto& s : level->segments) {
        if (s.lowest_seqno() >= seqno || !s.key_range().contains_key(key)) continue;
        if (std::binary_search(inputs_.begin(), inputs_.end(), s.id())) continue;
        auto older = s.get_with_hash(key, seqno, hash);
        if (!older || *older) return false;  // unreadable counts as present
      }
    }
    return true;
  }

 private:
  std::vector<std::shared_ptr<const level_manifest::level::Level>> levels_;
  std::vector<std::shared_ptr<const memtable::Memtable>> older_memtables_;
  const SegmentIds& inputs_;
  SeqNo threshold_;
};

// A merge in two steps: prepare() under the manifest's write lock, which the caller holds and
// releases afterwards; run() without it, taking it again only to show the inputs or swap.
class MergeJob {
 public:
  MergeJob(const Options& options, Merge choice)
      : options_(options),
        choice_(std::move(choice)),
        folder_(options.config.path() / "segments") {}

  // Opens readers of the inputs and hides them from other compactions.
  void prepare(LevelManifest& manifest) {
    if (choice_.dest_level >= manifest.level_count()) fatal("destination level should exist");
    all_ = manifest.get_all_segments();
    SeqNo highest_seqno = 0;
    for (std::uint64_t id : choice_.segment_ids) {
      auto it = all_.find(id);
      if (it == all_.end()) continue;
      highest_seqno = std::max(highest_seqno, it->second.highest_seqno());
      readers_.push_back(it->second.range(Bound<brindle::Slice>::unbounded(),
                                          Bound<brindle::Slice>::unbounded(), false));
    }
    bool into_last_level = choice_.dest_level + 1u == manifest.level_count();
    if (into_last_level) {
      guard_.emplace(*options_.tree, manifest, choice_.segment_ids, highest_seqno,
                     options_.seqno_threshold);
    }
    manifest.hide_segments(choice_.segment_ids);
  }

  Result<void> run() {
    auto& tree = *options_.tree;
    auto written = write_outputs(std::move(readers_), guard_ ? &*guard_ : nullptr);
    if (!written || !*written) {
      tree.with_levels_write(
          [&](LevelManifest& manifest) { manifest.show_segments(choice_.segment_ids); });
      if (!written) return std::unexpected(written.error());
      return {};  // stopped
    }

    return tree.with_levels_write([&](LevelManifest& manifest) {
      auto r = manifest.atomic_swap(**written, choice_.dest_level, choice_.segment_ids);
      manifest.show_segments(choice_.segment_ids);
      if (r) {
        for (std::uint64_t id : choice_.segment_ids) {
          if (auto it = all_.find(id); it != all_.end()) it->second.mark_obsolete();
        }
        return r;
      }
      // An output goes unless a levels file on disk may name it: a swap whose write failed at or
      // after its rename may have put the outputs on disk in place of the inputs, and the next
      // open, reading that list, needs them. Such an output stays, unlisted in memory, until the
      // tree is opened again.
      for (const auto& s : **written) {
        if (!manifest.may_be_listed(s.id())) s.mark_obsolete();
      }
      return r;
    });
  }

 private:
  // The opened outputs, or nothing when the stop signal ended the merge.
  Result<std::optional<std::vector<segment::Segment>>> write_outputs(
      std::vector<segment::range::Range> readers, const TombstoneGuard* guard) {
    const config::Config& cfg = options_.config;
    SEDGELINE_TRY(
        out, segment::multi_writer::MultiWriter::create(
                 options_.segment_id_counter, choice_.target_size,
                 {cfg.file_system(), folder_, 0, cfg.data_block_size(), cfg.index_block_size()}));
    out.use_compression(cfg.compression());
    out.use_bloom_policy(merge_bloom_policy(cfg.bloom_bits_per_key(), choice_.dest_level));
    auto fail = [&](error::Error e) -> Result<std::optional<std::vector<segment::Segment>>> {
      std::move(out).discard();
      return std::unexpected(std::move(e));
    };

    compaction::stream::CompactionStream stream(merge::Merger(std::move(readers)),
                                                options_.seqno_threshold);
    for (std::uint64_t count = 0;; ++count) {
      std::optional<Item> item = stream.next();
      if (!item) break;
      if (!*item) return fail(std::move(item->error()));
      const InternalValue& entry = **item;
      if (guard != nullptr && entry.is_tombstone() && guard->may_drop(entry)) continue;
      if (auto w = out.write(entry); !w) return fail(std::move(w.error()));
      if (count % STOP_CHECK_INTERVAL == 0 && options_.stop_signal->load()) {
        std::move(out).discard();
        return std::nullopt;
      }
    }
    auto trailers = std::move(out).finish();
    if (!trailers) return fail(std::move(trailers.error()));
    return open_outputs(*trailers);
  }

  Result<std::optional<std::vector<segment::Segment>>> open_outputs(
      const std::vector<segment::trailer::SegmentFileTrailer>& trailers) {
    std::vector<segment::Segment> outputs;
    for (std::size_t i = 0; i < trailers.size(); ++i) {
      auto path = folder_ / std::to_string(trailers[i].metadata.id);
      auto seg = segment::writer::open_written(options_.config.file_system(), path, trailers[i],
                                               options_.tree_id, options_.config.block_cache(),
                                               options_.config.descriptor_table());
      if (!seg) {
        for (const auto& s : outputs) s.mark_obsolete();
        for (std::size_t j = i; j < trailers.size(); ++j) {
          (void)options_.config.file_system()->remove(folder_ /
                                                      std::to_string(trailers[j].metadata.id));
        }
        return std::unexpected(seg.error());
      }
      outputs.push_back(std::move(*seg));
    }
    return outputs;
  }

  const Options& options_;
  const Merge choice_;
  std::filesystem::path folder_;
  SegmentMap all_;
  std::vector<segment::range::Range> readers_;
  std::optional<TombstoneGuard> guard_;
};

}  // namespace

Result<void> do_compaction(const Options& options) {
  return critical("compaction", [&]() -> Result<void> {
    // Outlive the manifest's lock: dropped segments, and a merge that goes on without the lock.
    SegmentMap dropped;
    std::optional<MergeJob> merge_job;
    SEDGELINE_CHECK(options.tree->with_levels_write([&](LevelManifest& manifest) -> Result<void> {
      // Levels that change no more: a merge would write outputs only to have them refused.
      if (const auto& cause = manifest.unsettled()) return std::unexpected(error::Error(*cause));
      Choice choice = options.strategy->choose(manifest, options.config);
      if (auto* move = std::get_if<Move>(&choice)) return move_segments(manifest, *move);
      if (auto* drop = std::get_if<Drop>(&choice)) return drop_segments(manifest, *drop, dropped);
      if (auto* merge = std::get_if<Merge>(&choice)) {
        if (merge_only_copies(manifest, *merge)) {
          return move_segments(manifest,
                               Move{merge->segment_ids, merge->dest_level, merge->target_size});
        }
        merge_job.emplace(options, std::move(*merge));
        merge_job->prepare(manifest);
      }
      return {};
    }));
    if (merge_job) return merge_job->run();
    return {};
  });
}

}  // namespace sedgeline::compaction::worker
