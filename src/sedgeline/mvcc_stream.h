#pragma once

#include <optional>

#include "sedgeline/double_ended.h"

namespace sedgeline::mvcc_stream {

// Keeps only the newest version of each user key of a stream in internal key order, from either
// end. Versions of one key arrive newest first from the front and oldest first from the back, so
// going forward the first one taken is kept, going backward the last one.
//
// An error met while looking past a version comes out first; the version waits for the next
// call, which goes on looking past it. Dropping it would lose a readable entry and let an older
// version of its key through instead.
template <DoubleEndedSource S>
class MvccStream : public NextFromFill<MvccStream<S>> {
 public:
  explicit MvccStream(S inner) : inner_(std::move(inner)) {}

  void fill_front(std::optional<Item>& out) {
    if (held_front_) {
      out.swap(held_front_);
    } else if (inner_.peek_front() != nullptr) {
      inner_.take_front(out);
      if (!out->has_value()) return;
    } else {
      out.swap(held_back_);  // the last entry left, if any
      return;
    }
    for (;;) {
      Item* peeked = inner_.peek_front();
      if (peeked == nullptr) {
        // An entry the back end holds of the same key is an older version.
        if (held_back_ && same_key(*held_back_, *out)) held_back_.reset();
        return;
      }
      if (!peeked->has_value()) {
        held_front_.swap(out);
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
      if (held_back_) {
        out.swap(held_back_);
      } else if (inner_.peek_back() != nullptr) {
        inner_.take_back(out);
        if (!out->has_value()) return;
      } else {
        out.swap(held_front_);  // the last entry left, if any: the newest of its key
        return;
      }
      Item* peeked = inner_.peek_back();
      if (peeked == nullptr) {
        // An entry the front end holds of the same key is a newer version.
        if (held_front_ && same_key(*held_front_, *out)) {
          out.reset();
          continue;
        }
        return;
      }
      if (!peeked->has_value()) {
        held_back_.swap(out);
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
  static bool same_key(const Item& a, const Item& b) {
    return key::same_user_key(a->key.user_key.view(), b->key.user_key.view());
  }

  PeekableOf<S> inner_;
  // An entry taken from one end that is still to be yielded there: an error came first.
  std::optional<Item> held_front_;
  std::optional<Item> held_back_;
};

}  // namespace sedgeline::mvcc_stream
