#include "core/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/path.h"

namespace mivo {

namespace {

std::atomic<bool> g_openat2_unavailable{false};

// openat2(2) of `rel` below `dir_fd` with the given resolve flags; -1 and errno on failure.
int Openat2(int dir_fd, const std::string& rel, int flags, mode_t mode, uint64_t resolve) {
  if (g_openat2_unavailable.load()) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = resolve;
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere in the tree raced the lookup, which the kernel will not vouch for.
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    return -1;
  }
}

// Whether openat2(2) itself is missing: ENOSYS from an older kernel, or EPERM from a sandbox's
// system-call filter that does not know it. A file that truly refuses the open refuses the walk
// too, so the walk gives the right answer either way.
bool Openat2Refused(int errno_value) { return errno_value == ENOSYS || errno_value == EPERM; }

bool IsLinkAt(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens `rel` one element at a time, each with O_NOFOLLOW from the directory before it. Sets
// `met_link` when an element is a symbolic link (which is then not followed).
int WalkWithoutLinks(int dir_fd, const std::string& rel, int flags, mode_t mode, bool& met_link) {
  std::vector<std::string> elems = PathElements(rel);
  UniqueFd dir;
  int at = dir_fd;
  for (size_t i = 0; i < elems.size(); ++i) {
    const std::string& e = elems[i];
    if (e == ".." || e.empty()) {
      errno = EXDEV;
      return -1;
    }
    bool last = i + 1 == elems.size();
    int fd = last ? ::openat(at, e.c_str(), flags | O_NOFOLLOW, mode)
                  : ::openat(at, e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) met_link = IsLinkAt(at, e);
      errno = err;
      return -1;
    }
    if (last) return fd;
    dir.Reset(fd);
    at = fd;
  }
  errno = ENOENT;
  return -1;
}

// Opens `rel` without following any symbolic link; ELOOP (openat2) or `met_link` (the walk) when
// one is in the way.
int OpenNoLinks(int dir_fd, const std::string& rel, int flags, mode_t mode, uint64_t resolve,
                bool& met_link) {
  int fd = Openat2(dir_fd, rel, flags, mode, resolve);
  if (fd >= 0 || !Openat2Refused(errno)) return fd;
  return WalkWithoutLinks(dir_fd, rel, flags, mode, met_link);
}

}  // namespace

std::expected<UniqueFd, int> OpenBeneath(const std::string& root, const std::string& rel, int flags,
                                         mode_t mode) {
  if (rel.empty() || rel.starts_with('/') || rel == ".." || rel.starts_with("../")) {
    return std::unexpected(EXDEV);
  }
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return std::unexpected(errno);
  flags |= O_CLOEXEC;
  bool met_link = false;
  // Relative links are followed by the kernel as long as they stay below; an absolute link, even
  // one into the project, ends the lookup with EXDEV and is resolved below.
  int fd = Openat2(root_fd.get(), rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return UniqueFd(fd);
  if (Openat2Refused(errno)) {
    fd = WalkWithoutLinks(root_fd.get(), rel, flags, mode, met_link);
    if (fd >= 0) return UniqueFd(fd);
    if (!met_link) return std::unexpected(errno);
  } else if (errno != EXDEV) {
    return std::unexpected(errno);
  }
  // A link in the way: find where the path really leads, and if that is below the root, open that
  // path with no link allowed at all, so that a link swapped in meanwhile fails the open.
  char real_root[PATH_MAX];
  char real[PATH_MAX];
  if (::realpath(root.c_str(), real_root) == nullptr) return std::unexpected(errno);
  std::string full = PathJoin({root, rel});
  if (::realpath(full.c_str(), real) == nullptr) return std::unexpected(errno);
  std::string base = real_root;
  std::string target = real;
  std::string real_rel;
  if (target == base) {
    real_rel = ".";
  } else if (base == "/") {
    real_rel = target.substr(1);
  } else if (target.starts_with(base + "/")) {
    real_rel = target.substr(base.size() + 1);
  } else {
    return std::unexpected(EXDEV);
  }
  UniqueFd real_root_fd(::open(real_root, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!real_root_fd.valid()) return std::unexpected(errno);
  met_link = false;
  fd = OpenNoLinks(real_root_fd.get(), real_rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS,
                   met_link);
  if (fd >= 0) return UniqueFd(fd);
  if (met_link || errno == ELOOP || errno == EXDEV) return std::unexpected(EXDEV);
  return std::unexpected(errno);
}

namespace internal {
void SetOpenat2UnavailableForTesting(bool unavailable) { g_openat2_unavailable = unavailable; }
}  // namespace internal

}  // namespace mivo
