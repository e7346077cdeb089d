#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "sedgeline/level_manifest/level.h"
#include "sedgeline/segment/range.h"

namespace sedgeline::segment::level_reader {

// Reads a disjoint level as one sorted run: finds the first and last segments that can hold
// keys of the bounds and opens the segments between them one at a time, from either end.
class LevelReader : public NextFromFill<LevelReader> {
 public:
  LevelReader(std::shared_ptr<const level_manifest::level::Level> level,
              Bound<brindle::Slice> lower, Bound<brindle::Slice> upper);

  void fill_front(std::optional<Item>& out);
  void fill_back(std::optional<Item>& out);
  void prefetch_front();
  void prefetch_back();

 private:
  range::Range whole(std::size_t i) const;
  void open_hi();

  std::shared_ptr<const level_manifest::level::Level> level_;
  Bound<brindle::Slice> lower_;
  Bound<brindle::Slice> upper_;
  std::size_t lo_ = 0;
  std::size_t hi_ = 0;
  std::optional<range::Range> lo_reader_;
  std::optional<range::Range> hi_reader_;
  // The last segment's reader is opened when a walk first reaches it: most scans end in the
  // segment they start in, and a reader costs shared counts to make and drop.
  bool hi_pending_ = false;
};

}  // namespace sedgeline::segment::level_reader

namespace sedgeline::multi_reader {

// Level readers chained in key order, consumed from both ends.
class MultiReader : public NextFromFill<MultiReader> {
 public:
  explicit MultiReader(std::deque<segment::level_reader::LevelReader> readers)
      : readers_(std::move(readers)) {}
  void fill_front(std::optional<Item>& out);
  void fill_back(std::optional<Item>& out);
  void prefetch_front() {
    if (!readers_.empty()) readers_.front().prefetch_front();
  }
  void prefetch_back() {
    if (!readers_.empty()) readers_.back().prefetch_back();
  }

 private:
  std::deque<segment::level_reader::LevelReader> readers_;
};

}  // namespace sedgeline::multi_reader
