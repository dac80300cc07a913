#include "index/vector_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace mivo::index {

namespace {

constexpr size_t kAlign = 64;
// Blocks start small, for a small index, and double up to kMaxBlock. From kHugePage on they are
// aligned and advised for huge pages, so that the kernel can back them with a few large pages
// rather than thousands of small ones (each of which costs a fault when first touched).
constexpr size_t kMinBlock = size_t{256} << 10;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMaxBlock = size_t{16} << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

std::shared_ptr<std::byte[]> NewBlock(size_t size) {
  const bool huge = size >= kHugePage;
  size = RoundUp(size, huge ? kHugePage : kAlign);
  void* p = std::aligned_alloc(huge ? kHugePage : kAlign, size);
  if (p == nullptr) throw std::bad_alloc();
  if (huge) ::madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the block costs more faults
  return std::shared_ptr<std::byte[]>(static_cast<std::byte*>(p), [](std::byte* b) { std::free(b); });
}

}  // namespace

std::shared_ptr<std::byte[]> VectorArena::Bytes(size_t size) {
  size = RoundUp(size == 0 ? 1 : size, kAlign);
  if (size > kMinBlock / 4) return NewBlock(size);  // would waste too much of a block
  if (!block_ || size_ - used_ < size) {
    size_ = block_ ? std::min(kMaxBlock, size_ * 2) : kMinBlock;
    block_ = NewBlock(size_);
    used_ = 0;
  }
  std::shared_ptr<std::byte[]> piece(block_, block_.get() + used_);
  used_ += size;
  return piece;
}

}  // namespace mivo::index
