#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace fsio {

// Shared, immutable, reference-counted byte string. Copies share one heap block; a sub-slice
// shares the block of its parent, so a decoded block can hand out keys and values without
// copying their bytes. Order and equality are those of the bytes (unsigned, prefix first).
class Slice {
 public:
  Slice() noexcept = default;
  Slice(const Slice& other) noexcept
      : owner_(other.owner_), data_(other.data_), size_(other.size_) {
    retain();
  }
  Slice(Slice&& other) noexcept : owner_(other.owner_), data_(other.data_), size_(other.size_) {
    other.owner_ = nullptr;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Slice& operator=(const Slice& other) noexcept {
    if (this != &other) {
      Slice copy(other);
      swap(copy);
    }
    return *this;
  }
  Slice& operator=(Slice&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = other.owner_;
      data_ = other.data_;
      size_ = other.size_;
      other.owner_ = nullptr;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~Slice() { release(); }

  // Copies the bytes into a new block.
  static Slice from(std::string_view bytes);
  static Slice from(std::span<const std::uint8_t> bytes) {
    return from(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // n zero bytes in a new block, to be filled through mutable_data() before the slice is shared.
  static Slice with_size(std::size_t n);
  // n bytes left as they are, for a caller that writes every one of them before the slice is
  // read (a file read or a decompression that fails as a whole otherwise): large values skip
  // a pass over their memory.
  static Slice for_overwrite(std::size_t n);
  // A slice over bytes it does not own (a mapped file), which `keeper` keeps alive until the
  // last slice sharing them is dropped.
  static Slice adopt(std::string_view bytes, std::shared_ptr<const void> keeper);

  // The bytes of a slice made by with_size or for_overwrite, while no copy of it exists yet.
  char* mutable_data() noexcept { return const_cast<char*>(data_); }

  // A slice of [offset, offset + length) sharing this slice's block; the range must lie inside.
  Slice sub(std::size_t offset, std::size_t length) const noexcept {
    retain();
    return uncounted_sub(offset, length);
  }

  // Two slices sharing this slice's block, made with one count taken for both: the key and the
  // value of one entry, handed out for every step of a scan.
  std::pair<Slice, Slice> sub_pair(std::size_t offset1, std::size_t length1, std::size_t offset2,
                                   std::size_t length2) const noexcept {
    if (owner_ != nullptr) owner_->refs.fetch_add(2, std::memory_order_relaxed);
    return uncounted_pair(offset1, length1, offset2, length2);
  }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::uint8_t operator[](std::size_t i) const noexcept {
    return static_cast<std::uint8_t>(data_[i]);
  }

  void swap(Slice& other) noexcept {
    std::swap(owner_, other.owner_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  friend bool operator==(const Slice& a, const Slice& b) noexcept { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Slice& a, const Slice& b) noexcept {
    return a.view() <=> b.view();
  }

  // "Slice([97, 98])"
  std::string debug_string() const;

 private:
  // The shared header of every slice's bytes; `drop` frees a block that does not hold its bytes
  // behind it (the header has room for it, so plain blocks cost nothing more).
  struct Block {
    std::atomic<std::size_t> refs;
    void (*drop)(Block*) = nullptr;
  };
  struct Adopted;

  void retain() const noexcept {
    if (owner_ != nullptr) owner_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (owner_ != nullptr && owner_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      free_block(owner_);
    }
    owner_ = nullptr;
  }
  static void free_block(Block* block) noexcept;

  // Slices of this slice's block for counts already taken on it.
  Slice uncounted_sub(std::size_t offset, std::size_t length) const noexcept {
    Slice s;
    s.owner_ = owner_;
    s.data_ = data_ + offset;
    s.size_ = length;
    return s;
  }
  std::pair<Slice, Slice> uncounted_pair(std::size_t offset1, std::size_t length1,
                                         std::size_t offset2, std::size_t length2) const noexcept {
    return {uncounted_sub(offset1, length1), uncounted_sub(offset2, length2)};
  }
  friend class SliceIssuer;

  Block* owner_ = nullptr;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A slice that hands out pairs of slices of its block to a walk, taking the counts for many pairs
// in one update of the block's shared count instead of one per pair: an atomic update costs more
// than the rest of a scan's step. Counts taken and not handed out go back when it is dropped.
class SliceIssuer {
 public:
  SliceIssuer() noexcept = default;
  explicit SliceIssuer(Slice whole) noexcept : whole_(std::move(whole)) {}
  SliceIssuer(SliceIssuer&& other) noexcept
      : whole_(std::move(other.whole_)), spare_(std::exchange(other.spare_, 0)) {}
  SliceIssuer& operator=(SliceIssuer&& other) noexcept {
    if (this != &other) {
      give_back();
      whole_ = std::move(other.whole_);
      spare_ = std::exchange(other.spare_, 0);
    }
    return *this;
  }
  SliceIssuer(const SliceIssuer&) = delete;
  SliceIssuer& operator=(const SliceIssuer&) = delete;
  ~SliceIssuer() { give_back(); }

  const Slice& slice() const noexcept { return whole_; }

  // As Slice::sub and Slice::sub_pair. When too few counts are left, `more` counts are taken
  // with the ones needed now: a walk passes how many it may still ask for after these.
  Slice sub(std::size_t offset, std::size_t length, std::size_t more) noexcept {
    spend(1, more);
    return whole_.uncounted_sub(offset, length);
  }
  std::pair<Slice, Slice> sub_pair(std::size_t offset1, std::size_t length1, std::size_t offset2,
                                   std::size_t length2, std::size_t more) noexcept {
    spend(2, more);
    return whole_.uncounted_pair(offset1, length1, offset2, length2);
  }

 private:
  void spend(std::size_t n, std::size_t more) noexcept {
    if (whole_.owner_ == nullptr) return;
    if (spare_ < n) {
      whole_.owner_->refs.fetch_add(n + more, std::memory_order_relaxed);
      spare_ += n + more;
    }
    spare_ -= n;
  }
  // Never the block's last count: the whole slice holds one.
  void give_back() noexcept {
    if (spare_ != 0) whole_.owner_->refs.fetch_sub(spare_, std::memory_order_relaxed);
    spare_ = 0;
  }

  Slice whole_;
  std::size_t spare_ = 0;
};

}  // namespace fsio
