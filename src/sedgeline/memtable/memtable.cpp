#include "sedgeline/memtable/memtable.h"

namespace sedgeline::memtable {

InternalValue Memtable::entry_of(const SkipList::Node* n) {
  const SkipList::Payload* p = n->load_payload();
  InternalValue v;
  v.key.user_key = n->user_key();
  v.key.seqno = n->seqno;
  v.key.value_type = p->type;
  v.value = p->value;
  return v;
}

std::pair<std::uint32_t, std::uint32_t> Memtable::insert(const InternalValue& entry) {
  auto item_size = static_cast<std::uint32_t>(entry.key.user_key.size() + entry.value.size() + 9);
  std::uint32_t before = approximate_size_.fetch_add(item_size);
  SeqNo highest = highest_seqno_.load(std::memory_order_relaxed);
  while (entry.key.seqno > highest && !highest_seqno_.compare_exchange_weak(
                                          highest, entry.key.seqno, std::memory_order_acq_rel)) {
  }
  SeqNo lowest = lowest_seqno_.load(std::memory_order_relaxed);
  while (entry.key.seqno < lowest &&
         !lowest_seqno_.compare_exchange_weak(lowest, entry.key.seqno, std::memory_order_acq_rel)) {
  }
  items_.insert(entry.key.user_key.view(), entry.key.seqno, entry.key.value_type, entry.value);
  return {item_size, before + item_size};
}

std::optional<InternalValue> Memtable::get(std::string_view key, std::optional<SeqNo> bound) const {
  if (key.size() > key::MAX_KEY_SIZE) return std::nullopt;
  SeqNo start = MAX_SEQNO;
  if (bound) {
    if (*bound == 0) return std::nullopt;
    start = *bound - 1;  // newest first: the first node at or after (key, S - 1) is below S
  }
  const SkipList::Node* n = items_.seek_ge(key, start);
  if (n == nullptr || n->key() != key) return std::nullopt;
  return entry_of(n);
}

std::optional<InternalValue> Memtable::Iter::next() {
  if (node_ == nullptr) return std::nullopt;
  InternalValue v = entry_of(node_);
  node_ = SkipList::next(node_);
  return v;
}

void Memtable::Range::init() {
  initialized_ = true;
  const SkipList& items = memtable_->items_;
  switch (lower_.kind) {
    case BoundKind::Unbounded:
      front_ = items.first();
      break;
    case BoundKind::Included:
      front_ = items.seek_ge(lower_.key.user_key, lower_.key.seqno);
      break;
    case BoundKind::Excluded:
      front_ = items.seek_ge(lower_.key.user_key, lower_.key.seqno);
      if (front_ != nullptr && key::compare_internal(front_->key(), front_->seqno,
                                                     lower_.key.user_key, lower_.key.seqno) == 0) {
        front_ = SkipList::next(front_);
      }
      break;
  }
  switch (upper_.kind) {
    case BoundKind::Unbounded:
      back_ = items.last();
      break;
    case BoundKind::Included: {
      const SkipList::Node* n = items.seek_ge(upper_.key.user_key, upper_.key.seqno);
      back_ = n != nullptr && key::compare_internal(n->key(), n->seqno, upper_.key.user_key,
                                                    upper_.key.seqno) == 0
                  ? n
                  : items.seek_lt(upper_.key.user_key, upper_.key.seqno);
      break;
    }
    case BoundKind::Excluded:
      back_ = items.seek_lt(upper_.key.user_key, upper_.key.seqno);
      break;
  }
  if (front_ == nullptr || back_ == nullptr ||
      key::compare_internal(front_->key(), front_->seqno, back_->key(), back_->seqno) > 0) {
    done_ = true;
  }
}

std::optional<InternalValue> Memtable::Range::next() {
  if (!initialized_) init();
  if (done_) return std::nullopt;
  InternalValue v = entry_of(front_);
  if (front_ == back_) {
    done_ = true;
  } else {
    front_ = SkipList::next(front_);
  }
  return v;
}

std::optional<InternalValue> Memtable::Range::next_back() {
  if (!initialized_) init();
  if (done_) return std::nullopt;
  InternalValue v = entry_of(back_);
  if (front_ == back_) {
    done_ = true;
  } else {
    back_ = memtable_->items_.prev(back_);
  }
  return v;
}

}  // namespace sedgeline::memtable
