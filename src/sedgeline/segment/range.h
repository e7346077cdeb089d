#pragma once

#include <memory>
#include <optional>

#include "sedgeline/bound.h"
#include "sedgeline/segment/reader.h"
#include "sedgeline/segment/segment.h"

namespace sedgeline::segment::range {

using reader::Item;

// Double-ended reader of the entries of one segment whose user keys lie within two bounds; a
// double-ended source (sedgeline/double_ended.h).
class Range : public NextFromFill<Range> {
 public:
  Range(std::shared_ptr<const inner::Inner> segment, Bound<brindle::Slice> lower,
        Bound<brindle::Slice> upper, bool cache);

  void fill_front(std::optional<Item>& out);
  void fill_back(std::optional<Item>& out);
  // Looks up where a walk starts and asks for that block's first bytes. An error is left for
  // the fill that follows to meet and report.
  void prefetch_front();
  void prefetch_back();

 private:
  Result<void> initialize();
  Result<void> find_last_block();
  // Whether looking up where the walk starts failed; then its error fills the slot and the walk
  // is over.
  bool failed_to_start(std::optional<Item>& out, Result<void> r);
  bool below_lower(std::string_view key) const;
  bool above_upper(std::string_view key) const;

  std::shared_ptr<const inner::Inner> segment_;
  reader::Reader reader_;
  Bound<brindle::Slice> lower_;
  Bound<brindle::Slice> upper_;
  bool initialized_ = false;
  bool empty_ = false;
  bool front_inside_lower_ = false;
  bool back_inside_upper_ = false;
  bool back_pending_ = false;  // the backward walk's start is still to be looked up
};

}  // namespace sedgeline::segment::range
