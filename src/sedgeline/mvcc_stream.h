#pragma once

#include <optional>

#include "sedgeline/double_ended.h"

namespace sedgeline::mvcc_stream {

// Keeps only the newest version of each user key of a stream in internal key order, from either
// end. Versions of one key arrive newest first from the front and oldest first from the back, so
// going forward the first one taken is kept, going backward the last one. An error met while
// looking past a version is yielded in its place.
template <DoubleEndedSource S>
class MvccStream {
 public:
  explicit MvccStream(S inner) : inner_(std::move(inner)) {}

  std::optional<Item> next() {
    if (inner_.peek_front() == nullptr) return std::nullopt;
    std::optional<Item> head(inner_.take_front());
    if (!head->has_value()) return head;
    for (;;) {
      Item* peeked = inner_.peek_front();
      if (peeked == nullptr) return head;
      if (!peeked->has_value()) return inner_.take_front();
      if (!key::same_user_key((*peeked)->key.user_key.view(), (*head)->key.user_key.view())) {
        return head;
      }
      inner_.take_front();  // an older version
    }
  }

  std::optional<Item> next_back() {
    for (;;) {
      if (inner_.peek_back() == nullptr) return std::nullopt;
      std::optional<Item> tail(inner_.take_back());
      if (!tail->has_value()) return tail;
      Item* peeked = inner_.peek_back();
      if (peeked == nullptr) return tail;
      if (!peeked->has_value()) return inner_.take_back();
      if (!key::same_user_key((*peeked)->key.user_key.view(), (*tail)->key.user_key.view())) {
        return tail;
      }
      // The tail was an older version of the key before it.
    }
  }

 private:
  PeekableOf<S> inner_;
};

}  // namespace sedgeline::mvcc_stream
