// Storage for many vectors loaded at once: a few large blocks handed out piece by piece, instead
// of an allocation per vector. Each piece keeps its block alive, so a block is freed once the last
// vector in it is gone.
//
// Not thread-safe: one loader fills it; the pieces it hands out can be shared freely.
#pragma once

#include <cstddef>
#include <memory>

namespace mivo::index {

class VectorArena {
 public:
  // Uninitialised room for n elements of a trivial type, aligned for the vector unit.
  template <typename T>
  std::shared_ptr<T[]> Array(size_t n) {
    std::shared_ptr<std::byte[]> piece = Bytes(n * sizeof(T));
    return std::shared_ptr<T[]>(piece, reinterpret_cast<T*>(piece.get()));
  }

 private:
  std::shared_ptr<std::byte[]> Bytes(size_t size);

  std::shared_ptr<std::byte[]> block_;
  size_t used_ = 0;
  size_t size_ = 0;
};

}  // namespace mivo::index
