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
// source: the caller decides whether to go on.
template <class S>
concept DoubleEndedSource = requires(S s) {
  { s.next() } -> std::same_as<std::optional<Item>>;
  { s.next_back() } -> std::same_as<std::optional<Item>>;
};

// A double-ended source that can show its next item at either end before handing it out:
// `peek_*` returns the item (null at the end) and `take_*` hands out what the last peek at that
// end showed.
template <class S>
concept PeekableSource = DoubleEndedSource<S> && requires(S s) {
  { s.peek_front() } -> std::same_as<Item*>;
  { s.peek_back() } -> std::same_as<Item*>;
  { s.take_front() } -> std::same_as<Item>;
  { s.take_back() } -> std::same_as<Item>;
};

// `next` and `next_back` of a stage that peeks and takes (CRTP base).
template <class Derived>
class NextFromPeek {
 public:
  std::optional<Item> next() {
    auto& self = static_cast<Derived&>(*this);
    if (self.peek_front() == nullptr) return std::nullopt;
    return self.take_front();
  }
  std::optional<Item> next_back() {
    auto& self = static_cast<Derived&>(*this);
    if (self.peek_back() == nullptr) return std::nullopt;
    return self.take_back();
  }
};

// A source with one look-ahead slot per end. When the source has ended, the item held in the
// other end's slot is the last one left and serves both ends, so a reader that alternates
// directions never sees an item twice and never loses one. The source is never asked again once
// it has ended.
template <DoubleEndedSource S>
class Peekable : public NextFromPeek<Peekable<S>> {
 public:
  explicit Peekable(S source) : source_(std::move(source)) {}

  // The next item from the front without taking it; null at the end.
  Item* peek_front() {
    if (front_) return &*front_;
    if (!ended_) {
      if (auto item = source_.next()) return &front_.emplace(std::move(*item));
      ended_ = true;
    }
    if (back_) {
      front_ = std::move(back_);
      back_.reset();
      return &*front_;
    }
    return nullptr;
  }
  Item* peek_back() {
    if (back_) return &*back_;
    if (!ended_) {
      if (auto item = source_.next_back()) return &back_.emplace(std::move(*item));
      ended_ = true;
    }
    if (front_) {
      back_ = std::move(front_);
      front_.reset();
      return &*back_;
    }
    return nullptr;
  }

  // Takes the item that the last successful peek at that end returned.
  Item take_front() {
    Item item = std::move(*front_);
    front_.reset();
    return item;
  }
  Item take_back() {
    Item item = std::move(*back_);
    back_.reset();
    return item;
  }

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
