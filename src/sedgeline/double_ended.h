#pragma once

#include <concepts>
#include <optional>
#include <utility>

#include "sedgeline/error.h"
#include "sedgeline/value.h"

namespace sedgeline {

// What every tree iterator yields: a versioned entry, or an error that the caller decides on.
using Item = Result<InternalValue>;

// A double-ended source of items in internal key order (user key ascending, seqno descending).
// `next` takes from the front, `next_back` from the back, and the two ends meet without
// repeating or losing an item.
//
// Contract: once a source has reported its end (nothing) at either end, it stays ended at both
// ends; what remained between the ends when it ended was already handed out. Errors do not end a
// source: the caller decides whether to go on. An error stands for what could not be read (a
// segment's data block, say), which the source has already stepped over: asking again yields
// what follows it, so a caller that passes over errors still reaches the end.
template <class S>
concept DoubleEndedSource = requires(S s) {
  { s.next() } -> std::same_as<std::optional<Item>>;
  { s.next_back() } -> std::same_as<std::optional<Item>>;
};

// A double-ended source that can also hand its next item over by filling an empty slot of the
// caller's in place (`fill_front`, `fill_back`; the slot stays empty at the end). An entry then
// goes from its block into the merge's look-ahead slot without being moved through every stage
// on the way.
template <class S>
concept FillingSource = DoubleEndedSource<S> && requires(S s, std::optional<Item>& slot) {
  s.fill_front(slot);
  s.fill_back(slot);
};

// `next` and `next_back` of a stage that fills slots (CRTP base).
template <class Derived>
class NextFromFill {
 public:
  std::optional<Item> next() {
    std::optional<Item> out;
    static_cast<Derived&>(*this).fill_front(out);
    return out;
  }
  std::optional<Item> next_back() {
    std::optional<Item> out;
    static_cast<Derived&>(*this).fill_back(out);
    return out;
  }
};

// Fills an empty slot with the next item of any source at one end.
template <bool FRONT, DoubleEndedSource S>
void fill_from(S& source, std::optional<Item>& slot) {
  if constexpr (FillingSource<S>) {
    if constexpr (FRONT) {
      source.fill_front(slot);
    } else {
      source.fill_back(slot);
    }
  } else {
    if (auto item = FRONT ? source.next() : source.next_back()) slot.emplace(std::move(*item));
  }
}

// Asks a source for the memory its next fill at one end reads first, without waiting for it, if
// the source can: a merge asks all its sources before it fills the first of them, so that their
// first blocks come in from memory at the same time instead of one after the other.
template <bool FRONT, class S>
void prefetch(S& source) {
  if constexpr (FRONT && requires { source.prefetch_front(); }) {
    source.prefetch_front();
  } else if constexpr (!FRONT && requires { source.prefetch_back(); }) {
    source.prefetch_back();
  }
}

// A double-ended source that can show its next item at either end before handing it out:
// `peek_*` returns the item (null at the end) and `take_*` moves what the last peek at that end
// showed into an empty slot.
template <class S>
concept PeekableSource = DoubleEndedSource<S> && requires(S s, std::optional<Item>& slot) {
  { s.peek_front() } -> std::same_as<Item*>;
  { s.peek_back() } -> std::same_as<Item*>;
  s.take_front(slot);
  s.take_back(slot);
};

// `next` and `next_back` of a stage that peeks and takes (CRTP base).
template <class Derived>
class NextFromPeek {
 public:
  std::optional<Item> next() {
    auto& self = static_cast<Derived&>(*this);
    std::optional<Item> out;
    if (self.peek_front() != nullptr) self.take_front(out);
    return out;
  }
  std::optional<Item> next_back() {
    auto& self = static_cast<Derived&>(*this);
    std::optional<Item> out;
    if (self.peek_back() != nullptr) self.take_back(out);
    return out;
  }
};

// A source with one look-ahead slot per end. When the source has ended, the item held in the
// other end's slot is the last one left and serves both ends, so a reader that alternates
// directions never sees an item twice and never loses one. The source is never asked again once
// it has ended.
template <DoubleEndedSource S>
class Peekable : public NextFromPeek<Peekable<S>> {
 public:
  explicit Peekable(S&& source) : source_(std::move(source)) {}

  // The next item from the front without taking it; null at the end.
  Item* peek_front() {
    if (front_) return &*front_;
    if (!ended_) {
      fill_from<true>(source_, front_);
      if (front_) return &*front_;
      ended_ = true;
    }
    if (back_) {
      front_.swap(back_);
      return &*front_;
    }
    return nullptr;
  }
  Item* peek_back() {
    if (back_) return &*back_;
    if (!ended_) {
      fill_from<false>(source_, back_);
      if (back_) return &*back_;
      ended_ = true;
    }
    if (front_) {
      back_.swap(front_);
      return &*back_;
    }
    return nullptr;
  }

  void prefetch_front() {
    if (!front_ && !ended_) prefetch<true>(source_);
  }
  void prefetch_back() {
    if (!back_ && !ended_) prefetch<false>(source_);
  }

  // Moves the item that the last successful peek at that end returned into an empty slot.
  void take_front(std::optional<Item>& out) { out.swap(front_); }
  void take_back(std::optional<Item>& out) { out.swap(back_); }

 private:
  S source_;
  std::optional<Item> front_;
  std::optional<Item> back_;
  bool ended_ = false;
};

// A source as it is when it can peek by itself, else wrapped in look-ahead slots.
template <DoubleEndedSource S>
using PeekableOf = std::conditional_t<PeekableSource<S>, S, Peekable<S>>;

}  // namespace sedgeline
