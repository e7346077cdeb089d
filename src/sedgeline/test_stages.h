#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sedgeline/double_ended.h"
#include "sedgeline/testing.h"

// Sources and readers for the tests of the iterator stages.
namespace sedgeline::testing {

inline Item io_error(std::string what) {
  return std::unexpected(IoError::from_errno(EIO, std::move(what)));
}

// A double-ended source over a fixed list of items. It fails the test when asked again after it
// reported its end, which the source contract makes needless.
class VecSource {
 public:
  explicit VecSource(std::vector<Item> items) : items_(std::move(items)), hi_(items_.size()) {}
  VecSource(std::initializer_list<InternalValue> entries) : hi_(entries.size()) {
    for (const auto& e : entries) items_.emplace_back(e);
  }
  std::optional<Item> next() {
    if (lo_ == hi_) return end();
    return items_[lo_++];
  }
  std::optional<Item> next_back() {
    if (lo_ == hi_) return end();
    return items_[--hi_];
  }

 private:
  std::optional<Item> end() {
    if (ended_) ADD_FAILURE() << "source asked again after its end";
    ended_ = true;
    return std::nullopt;
  }
  std::vector<Item> items_;
  std::size_t lo_ = 0;
  std::size_t hi_;
  bool ended_ = false;
};

// "key:seqno" of every item a stage yields, reading in the directions of `pattern` ('f' front,
// 'b' back) in turn; an error reads "E".
template <class R>
std::vector<std::string> drain_items(R& r, std::string_view pattern = "f") {
  std::vector<std::string> front, back;
  int errors = 0;
  for (std::size_t i = 0;; ++i) {
    bool forward = pattern[i % pattern.size()] == 'f';
    std::optional<Item> item;
    if constexpr (requires { r.next_back(); }) {
      item = forward ? r.next() : r.next_back();
    } else {
      item = r.next();
    }
    if (!item) break;
    if (*item) {
      errors = 0;
    } else if (++errors == 100) {
      ADD_FAILURE() << "error after error";
      break;
    }
    std::string text =
        *item ? std::string((*item)->key.user_key.view()) + ":" + std::to_string((*item)->key.seqno)
              : "E";
    (forward ? front : back).push_back(std::move(text));
  }
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

}  // namespace sedgeline::testing
