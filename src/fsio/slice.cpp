/*
 * Makes and frees the reference-counted blocks behind slices. A block either has its bytes right
 * after it in one allocation, or is an Adopted one whose shared pointer keeps bytes held elsewhere
 * alive. Each starts with one reference, and an empty slice has no block.
 */
#include "fsio/slice.h"

#include <new>

namespace fsio {

namespace {
// The larger of the two, so that the bytes after the header keep the strictest ordinary alignment:
// 16 and 8 give 16.
constexpr std::size_t HEADER = alignof(std::max_align_t) > sizeof(std::atomic<std::size_t>)
                                   ? alignof(std::max_align_t)
                                   : sizeof(std::atomic<std::size_t>);
}  // namespace

Slice Slice::for_overwrite(std::size_t n) {
  static_assert(sizeof(Block) <= HEADER, "a block's bytes start right after its header");
  Slice s;
  if (n == 0) return s;
  void* mem = ::operator new(HEADER + n);
  auto* block = new (mem) Block{};
  block->refs.store(1, std::memory_order_relaxed);
  s.owner_ = block;
  s.data_ = static_cast<char*>(mem) + HEADER;
  s.size_ = n;
  return s;
}

Slice Slice::with_size(std::size_t n) {
  Slice s = for_overwrite(n);
  if (n > 0) std::memset(s.mutable_data(), 0, n);
  return s;
}

Slice Slice::from(std::string_view bytes) {
  Slice s = for_overwrite(bytes.size());
  if (!bytes.empty()) std::memcpy(s.mutable_data(), bytes.data(), bytes.size());
  return s;
}

struct Slice::Adopted : Slice::Block {
  std::shared_ptr<const void> keeper;
};

Slice Slice::adopt(std::string_view bytes, std::shared_ptr<const void> keeper) {
  Slice s;
  if (bytes.empty()) return s;
  auto* block = new Adopted{};
  block->refs.store(1, std::memory_order_relaxed);
  // Deleting as Adopted also destroys the keeper, which a plain Block does not have.
  block->drop = [](Block* b) { delete static_cast<Adopted*>(b); };
  block->keeper = std::move(keeper);
  s.owner_ = block;
  s.data_ = bytes.data();
  s.size_ = bytes.size();
  return s;
}

void Slice::free_block(Block* block) noexcept {
  if (block->drop != nullptr) return block->drop(block);
  // for_overwrite built this block in raw memory, so destructor and deallocation are separate
  // steps.
  block->~Block();
  ::operator delete(static_cast<void*>(block));
}

std::string Slice::debug_string() const {
  std::string out = "Slice([";
  for (std::size_t i = 0; i < size_; ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(static_cast<unsigned>((*this)[i]));
  }
  out += "])";
  return out;
}

}  // namespace fsio
