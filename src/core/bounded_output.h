// BoundedOutput: collects what a command writes while keeping at most the first and the last
// kKeptBytes of it, so a command that prints without end (`yes`) cannot fill the memory, nor
// the model's context. Not thread-safe: one collector per command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivo {

class BoundedOutput {
 public:
  // Kept of each end: 512 KiB, 1 MiB in all.
  static constexpr size_t kKeptBytes = 512 * 1024;

  explicit BoundedOutput(size_t kept_bytes = kKeptBytes) : kept_(kept_bytes) {}

  void Append(std::string_view data);
  // Everything, when nothing was left out; otherwise the head, one line
  // "[... N bytes of output left out ...]" and the tail.
  std::string Text() const;
  // Bytes between the head and the tail that were not kept.
  size_t Omitted() const;

 private:
  size_t kept_;
  size_t total_ = 0;
  std::string head_;
  // The last bytes; may hold up to twice kept_ between trims, so trimming stays cheap.
  std::string tail_;
};

}  // namespace mivo
