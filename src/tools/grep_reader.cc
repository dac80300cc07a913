/*
 * Fills one growing buffer with a file's bytes and returns a view into it, so nothing is copied
 * out. The kind of filesystem, settled in the constructor, decides between plain system calls and
 * a stream. Both loops read until a call yields zero bytes, with room for one byte above the limit
 * so that an oversized file shows itself.
 */
#include "tools/grep_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/local_os.h"
#include "core/unique_fd.h"

namespace mivo::tools {

// The cast looks at the member, since the parameter has been moved from by then; this relies on
// fs_ being declared before local_.
GrepReader::GrepReader(std::shared_ptr<FS> fs, int64_t max_size)
    : fs_(std::move(fs)),
      max_size_(max_size),
      local_(dynamic_cast<LocalOS*>(fs_.get()) != nullptr) {}

void GrepReader::Reserve(size_t size, size_t used) {
  if (size <= capacity_) return;
  size_t capacity = std::max(size, capacity_ * 2);
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (used > 0) std::memcpy(bigger.get(), buf_.get(), used);
  buf_ = std::move(bigger);
  capacity_ = capacity;
}

std::optional<std::string_view> GrepReader::Read(const std::string& path, FileInfo& info) {
  if (local_) return ReadLocal(path, info);
  return ReadStream(path, info.size);
}

std::optional<std::string_view> GrepReader::ReadLocal(const std::string& path, FileInfo& info) {
  // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps open() from waiting on a named pipe,
  // and the type is then checked on the open descriptor.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_size_) {
    return std::nullopt;
  }
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // One byte more than the size, so that a file read whole ends with a read of nothing.
  size_t limit = static_cast<size_t>(max_size_) + 1;
  Reserve(static_cast<size_t>(st.st_size) + 1, 0);
  size_t used = 0;
  while (true) {
    // A read into zero free bytes would return 0 and pass for the end of the file, so a full
    // buffer must grow first.
    if (used == capacity_) {
      if (used >= limit) return std::nullopt;  // grew past the limit while being read
      Reserve(std::min(capacity_ * 2, limit), used);
    }
    ssize_t n = ::read(fd.get(), buf_.get() + used, capacity_ - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // The check in the loop runs only on a full buffer, and doubling can take the buffer past the
  // limit: with max_size_ 10000, a capacity of 6001 asked for 7001 becomes 12002.
  if (used > static_cast<size_t>(max_size_)) return std::nullopt;
  return std::string_view(buf_.get(), used);
}

std::optional<std::string_view> GrepReader::ReadStream(const std::string& path, int64_t size_hint) {
  auto stream = fs_->Open(path);
  if (!stream) return std::nullopt;
  size_t limit = static_cast<size_t>(max_size_) + 1;
  // The hint only sets the starting size: a negative one counts as 0, and a huge one is capped at
  // the limit.
  Reserve(std::min(static_cast<size_t>(std::max<int64_t>(size_hint, 0)) + 1, limit), 0);
  size_t used = 0;
  // Stays empty unless the stream ends within the limit; failures leave the loop by break, so that
  // Close below still runs.
  std::optional<std::string_view> result;
  while (true) {
    if (used == capacity_) {
      if (used >= limit) break;
      Reserve(std::min(capacity_ * 2, limit), used);
    }
    auto n = (*stream)->Read(buf_.get() + used, capacity_ - used);
    if (!n) break;
    if (*n == 0) {
      if (used <= static_cast<size_t>(max_size_)) result = std::string_view(buf_.get(), used);
      break;
    }
    used += *n;
  }
  (void)(*stream)->Close();
  return result;
}

}  // namespace mivo::tools
