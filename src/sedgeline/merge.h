#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sedgeline/double_ended.h"

namespace sedgeline::merge {

// Interleaves sorted sources into one stream in internal key order, from either end. A source's
// position in the list breaks ties: of two equal versions the earlier source's comes first in
// both directions. A pending error of any source comes out before any entry.
//
// Each step costs O(log n): the sources wait in a binary heap ordered by the item each holds at
// the end being read. Turning round rebuilds the heap for the other end from the sources' other
// look-ahead slots. The merger itself obeys the source contract: it ends at both ends at once,
// when no source holds an item any more.
template <DoubleEndedSource S>
class Merger : public NextFromPeek<Merger<S>> {
 public:
  explicit Merger(std::vector<S> sources) {
    sources_.reserve(sources.size());
    for (auto& s : sources) sources_.emplace_back(std::move(s));
    heap_.reserve(sources_.size());
  }

  // The next item at an end, without taking it: the item of the source on top of that end's
  // heap. A stage above reads through these without a look-ahead slot of its own.
  Item* peek_front() { return top<true>(); }
  Item* peek_back() { return top<false>(); }
  void take_front(std::optional<Item>& out) { take_top<true>(out); }
  void take_back(std::optional<Item>& out) { take_top<false>(out); }

 private:
  enum class Direction : std::uint8_t { None, Front, Back };

  template <bool FRONT>
  Item* peek(std::uint32_t i) {
    return FRONT ? sources_[i].peek_front() : sources_[i].peek_back();
  }

  // Whether source a's item comes out before source b's at this end.
  template <bool FRONT>
  bool before(std::uint32_t a, std::uint32_t b) {
    const Item& x = *peek<FRONT>(a);
    const Item& y = *peek<FRONT>(b);
    if (!x.has_value() || !y.has_value()) {
      if (x.has_value()) return false;
      if (y.has_value()) return true;
      return a > b;  // the last erring source first
    }
    int c = key::compare_internal(x->key.user_key.view(), x->key.seqno, y->key.user_key.view(),
                                  y->key.seqno);
    if (c != 0) return FRONT ? c < 0 : c > 0;
    return a < b;
  }

  template <bool FRONT>
  void sift_down(std::size_t i) {
    const std::size_t n = heap_.size();
    std::uint32_t moving = heap_[i];
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before<FRONT>(heap_[child + 1], heap_[child])) ++child;
      if (!before<FRONT>(heap_[child], moving)) break;
      heap_[i] = heap_[child];
      i = child;
    }
    heap_[i] = moving;
  }

  template <bool FRONT>
  void rebuild() {
    for (auto& s : sources_) prefetch<FRONT>(s);
    heap_.clear();
    for (std::uint32_t i = 0; i < sources_.size(); ++i) {
      if (peek<FRONT>(i) != nullptr) heap_.push_back(i);
    }
    for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down<FRONT>(i);
    direction_ = FRONT ? Direction::Front : Direction::Back;
    runner_up_ = 0;
  }

  template <bool FRONT>
  Item* top() {
    if (direction_ != (FRONT ? Direction::Front : Direction::Back)) rebuild<FRONT>();
    if (heap_.empty()) return nullptr;
    return peek<FRONT>(heap_[0]);
  }

  template <bool FRONT>
  void take_top(std::optional<Item>& out) {
    std::uint32_t top = heap_[0];
    if constexpr (FRONT) {
      sources_[top].take_front(out);
    } else {
      sources_[top].take_back(out);
    }
    if (peek<FRONT>(top) == nullptr) {
      heap_[0] = heap_.back();
      heap_.pop_back();
      if (!heap_.empty()) sift_down<FRONT>(0);
      runner_up_ = 0;
    } else if (heap_.size() > 1) {
      // The root's children stay as they are while the root keeps winning, as it does through a
      // run of one source: then one comparison per item suffices.
      if (runner_up_ == 0) {
        runner_up_ = heap_.size() > 2 && before<FRONT>(heap_[2], heap_[1]) ? 2 : 1;
      }
      if (!before<FRONT>(top, heap_[runner_up_])) {
        std::swap(heap_[0], heap_[runner_up_]);
        sift_down<FRONT>(runner_up_);
        runner_up_ = 0;
      }
    }
  }

  std::vector<Peekable<S>> sources_;
  std::vector<std::uint32_t> heap_;
  Direction direction_ = Direction::None;
  std::size_t runner_up_ = 0;  // the root's smaller child, 0 while unknown
};

}  // namespace sedgeline::merge
