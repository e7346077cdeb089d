/*
 * Narrows a level to the segments from lo_ to hi_ that the bounds touch, then walks inward from
 * both ends. The constructor opens the first segment and leaves the last one pending; the fills
 * drop a spent reader and move lo_ up or hi_ down. Once the indices meet, the one reader left
 * serves both directions. MultiReader likewise drops spent level readers from either end of its
 * deque.
 */
#include "sedgeline/segment/level_reader.h"

#include <algorithm>

#include "sedgeline/fatal.h"

namespace sedgeline::segment::level_reader {

LevelReader::LevelReader(std::shared_ptr<const level_manifest::level::Level> level,
                         Bound<brindle::Slice> lower, Bound<brindle::Slice> upper)
    : level_(std::move(level)), lower_(std::move(lower)), upper_(std::move(upper)) {
  const auto& segs = level_->segments;
  if (segs.empty()) fatal("level reader cannot read empty level");
  // The binary searches below need minimum and maximum keys to rise with the index, which
  // overlapping segments could break.
  if (!level_->is_disjoint) fatal("level should be disjoint");
  std::size_t n = segs.size();

  auto first_where = [&](auto pred) {
    return static_cast<std::size_t>(std::partition_point(segs.begin(), segs.end(), pred) -
                                    segs.begin());
  };
  std::size_t lo = 0;
  if (lower_.kind == BoundKind::Included) {
    lo =
        first_where([&](const Segment& s) { return s.key_range().max.view() < lower_.key.view(); });
  } else if (lower_.kind == BoundKind::Excluded) {
    lo = first_where(
        [&](const Segment& s) { return s.key_range().max.view() <= lower_.key.view(); });
  }
  if (lo == n) return;

  std::size_t count = n;
  if (upper_.kind == BoundKind::Included) {
    count = first_where(
        [&](const Segment& s) { return s.key_range().min.view() <= upper_.key.view(); });
  } else if (upper_.kind == BoundKind::Excluded) {
    count =
        first_where([&](const Segment& s) { return s.key_range().min.view() < upper_.key.view(); });
  }
  if (count == 0) return;
  std::size_t hi = count - 1;
  // Bounds inside a gap cross over: with segments b-c and e-f, a range from d included to e
  // excluded gives lo 1 and hi 0, so no reader is opened.
  if (lo > hi) return;

  lo_ = lo;
  hi_ = hi;
  lo_reader_.emplace(segs[lo].range(lower_, upper_));
  hi_pending_ = hi > lo;
}

void LevelReader::open_hi() {
  hi_pending_ = false;
  hi_reader_.emplace(level_->segments[hi_].range(lower_, upper_));
}

// Segments strictly between the first and the last lie wholly inside the bounds, so they are read
// without any.
range::Range LevelReader::whole(std::size_t i) const {
  if (i >= level_->segments.size()) fatal("should exist");
  return level_->segments[i].range(Bound<brindle::Slice>::unbounded(),
                                   Bound<brindle::Slice>::unbounded());
}

// The slot must arrive empty, since a value in it counts as the item found; an error counts too
// and ends the call.
void LevelReader::fill_front(std::optional<Item>& out) {
  while (lo_reader_) {
    lo_reader_->fill_front(out);
    if (out) return;
    lo_reader_.reset();
    ++lo_;
    if (lo_ < hi_) lo_reader_.emplace(whole(lo_));
  }
  if (hi_pending_) open_hi();
  if (hi_reader_) hi_reader_->fill_front(out);
}

void LevelReader::prefetch_front() {
  if (lo_reader_) lo_reader_->prefetch_front();
}

void LevelReader::prefetch_back() {
  if (hi_pending_) open_hi();
  if (hi_reader_) {
    hi_reader_->prefetch_back();
  } else if (lo_reader_) {
    lo_reader_->prefetch_back();
  }
}

void LevelReader::fill_back(std::optional<Item>& out) {
  if (hi_pending_) open_hi();
  while (hi_reader_) {
    hi_reader_->fill_back(out);
    if (out) return;
    hi_reader_.reset();
    --hi_;
    // At hi_ == lo_ the segment is already open as lo_reader_; a second reader would repeat its
    // entries.
    if (hi_ > lo_) hi_reader_.emplace(whole(hi_));
  }
  if (lo_reader_) lo_reader_->fill_back(out);
}

}  // namespace sedgeline::segment::level_reader

namespace sedgeline::multi_reader {

void MultiReader::fill_front(std::optional<Item>& out) {
  while (!readers_.empty()) {
    readers_.front().fill_front(out);
    if (out) return;
    readers_.pop_front();
  }
}

void MultiReader::fill_back(std::optional<Item>& out) {
  while (!readers_.empty()) {
    readers_.back().fill_back(out);
    if (out) return;
    readers_.pop_back();
  }
}

}  // namespace sedgeline::multi_reader
