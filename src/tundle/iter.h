#pragma once

#include <optional>
#include <string>
#include <utility>

#include "sedgeline/any_tree.h"
#include "tundle/error.h"
#include "tundle/snapshot_nonce.h"

namespace tundle::iter {

using KvPair = std::pair<brindle::Slice, brindle::Slice>;

// The (key, value) pairs of one partition as one snapshot sees them, ascending by key, from
// either end. It holds no lock: what it reads stays alive while it lives, so the thread that
// holds it can still commit. A read transaction's iterator keeps its instant open in the
// snapshot tracker until it is dropped, even after the transaction is gone.
class Iter {
 public:
  // `table` names the partition in the errors it yields.
  Iter(sedgeline::any_tree::AnyIter inner, std::optional<snapshot_nonce::SnapshotNonce> nonce,
       std::string table = {})
      : inner_(std::move(inner)), nonce_(std::move(nonce)), table_(std::move(table)) {}

  // Absent at the end; a storage error is yielded as an element and iteration may go on: the
  // walk has stepped over what it could not read.
  std::optional<Result<KvPair>> next() { return convert(inner_.next()); }
  std::optional<Result<KvPair>> next_back() { return convert(inner_.next_back()); }

 private:
  std::optional<Result<KvPair>> convert(std::optional<sedgeline::Item> item) const {
    if (!item) return std::nullopt;
    if (!*item) {
      return Result<KvPair>(std::unexpected(
          error::in_partition(error::Error(std::move(item->error())), "reading", table_)));
    }
    return Result<KvPair>(KvPair{std::move((*item)->key.user_key), std::move((*item)->value)});
  }

  sedgeline::any_tree::AnyIter inner_;
  std::optional<snapshot_nonce::SnapshotNonce> nonce_;
  std::string table_;
};

// The keys only.
class KeysIter {
 public:
  explicit KeysIter(Iter inner) : inner_(std::move(inner)) {}
  std::optional<Result<brindle::Slice>> next() { return key_of(inner_.next()); }
  std::optional<Result<brindle::Slice>> next_back() { return key_of(inner_.next_back()); }

 private:
  static std::optional<Result<brindle::Slice>> key_of(std::optional<Result<KvPair>> item) {
    if (!item) return std::nullopt;
    if (!*item) return Result<brindle::Slice>(std::unexpected(std::move(item->error())));
    return Result<brindle::Slice>(std::move((*item)->first));
  }
  Iter inner_;
};

}  // namespace tundle::iter
