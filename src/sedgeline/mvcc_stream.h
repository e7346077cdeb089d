#pragma once

#include <optional>

#include "sedgeline/double_ended.h"

namespace sedgeline::mvcc_stream {

// Keeps only the newest version of each user key of a stream in internal key order, from either
// end. Versions of one key arrive newest first from the front and oldest first from the back, so
// going forward the first one taken is kept, going backward the last one. An error met while
// looking past a version is yielded in its place.
template <DoubleEndedSource S>
class MvccStream : public NextFromFill<MvccStream<S>> {
 public:
  explicit MvccStream(S inner) : inner_(std::move(inner)) {}

  void fill_front(std::optional<Item>& out) {
    if (inner_.peek_front() == nullptr) return;
    inner_.take_front(out);
    if (!out->has_value()) return;
    for (;;) {
      Item* peeked = inner_.peek_front();
      if (peeked == nullptr) return;
      if (!peeked->has_value()) {
        out.reset();
        inner_.take_front(out);
        return;
      }
      if (!key::same_user_key((*peeked)->key.user_key.view(), (*out)->key.user_key.view())) {
        return;
      }
      std::optional<Item> older;
      inner_.take_front(older);
    }
  }

  void fill_back(std::optional<Item>& out) {
    for (;;) {
      if (inner_.peek_back() == nullptr) return;
      inner_.take_back(out);
      if (!out->has_value()) return;
      Item* peeked = inner_.peek_back();
      if (peeked == nullptr) return;
      if (!peeked->has_value()) {
        out.reset();
        inner_.take_back(out);
        return;
      }
      if (!key::same_user_key((*peeked)->key.user_key.view(), (*out)->key.user_key.view())) {
        return;
      }
      out.reset();  // an older version of the key before it
    }
  }

 private:
  PeekableOf<S> inner_;
};

}  // namespace sedgeline::mvcc_stream
