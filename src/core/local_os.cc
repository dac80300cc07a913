#include "core/local_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/open_beneath.h"
#include "core/path.h"
#include "core/program_files.h"

namespace mivo {

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::vector<Error> causes;
  if (errno_value == ENOENT || errno_value == ENOTDIR) causes.push_back(ErrNotExist);
  if (errno_value == EEXIST) causes.push_back(ErrExist);
  if (errno_value == EACCES || errno_value == EPERM) causes.push_back(ErrPermission);
  // Lower-case like every other error text of the system: "open a.txt: no such file or directory".
  std::string reason = std::strerror(errno_value);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::WithCauses(fmt::format("{} {}: {}", op, path, reason), std::move(causes));
}

namespace {

class FdStream : public ReadStream {
 public:
  FdStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdStream() override { (void)Close(); }
  std::expected<size_t, Error> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return std::unexpected(PathError("read", path_, errno));
    }
  }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

FileInfo InfoFromStat(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = PathBase(path);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.is_dir = S_ISDIR(st.st_mode);
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

// What a file that is neither a regular file nor a directory is, for the error that refuses it.
std::string_view SpecialFileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "special file";
}

// Only regular files are read or written: a named pipe, a socket or a device could block forever
// or never end, and a directory is no file. "op path: is a directory" or "op path: not a regular
// file (named pipe)".
Error NotRegularFileError(std::string_view op, const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return PathError(op, path, EISDIR);
  return Errorf("{} {}: not a regular file ({})", op, path, SpecialFileKind(mode));
}

// Refuses anything but a regular file open at `fd` (closing it then) and clears O_NONBLOCK.
std::expected<int, Error> CheckRegularForRead(int fd, const std::string& path,
                                              struct stat* st_out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(PathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(NotRegularFileError("read", path, st.st_mode));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (st_out != nullptr) *st_out = st;
  return fd;
}

// Opens an existing regular file for reading. O_NONBLOCK keeps open() itself from waiting for a
// writer when the path names a named pipe; the type is then checked on the open descriptor, so
// nothing can swap the file between the check and the read.
std::expected<int, Error> OpenRegularFile(const std::string& path, struct stat* st_out) {
  struct stat st {};
  // A socket cannot be opened at all; say what it is rather than "no such device or address".
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(NotRegularFileError("read", path, st.st_mode));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  return CheckRegularForRead(fd, path, st_out);
}

// The error of an open below the project root; EXDEV says the path led out of it.
Error BeneathError(std::string_view op, const std::string& path, int errno_value) {
  if (errno_value != EXDEV) return PathError(op, path, errno_value);
  return Error::WithCauses(
      fmt::format("{} {}: refused, a symbolic link leads out of the project", op, path),
      {ErrPermission});
}

// `abs` (absolute, clean) relative to `base` when it lies below it; "." for `base` itself.
std::optional<std::string> RelBelow(const std::string& base, const std::string& abs) {
  if (abs == base) return ".";
  if (base == "/") return abs.substr(1);
  if (abs.starts_with(base) && abs.size() > base.size() && abs[base.size()] == '/') {
    return abs.substr(base.size() + 1);
  }
  return std::nullopt;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

LocalOS::LocalOS(const std::string& root) {
  if (root.empty()) return;
  char cwd[PATH_MAX];
  std::string abs = PathIsAbs(root)                        ? PathClean(root)
                    : ::getcwd(cwd, sizeof cwd) != nullptr ? PathJoin({cwd, root})
                                                           : "";
  if (abs != "/") root_ = abs;
}

std::optional<std::string> LocalOS::BelowRoot(const std::string& path) const {
  if (root_.empty()) return std::nullopt;
  if (PathIsAbs(path)) return RelBelow(root_, PathClean(path));
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return RelBelow(root_, PathJoin({cwd, path}));
}

std::expected<int, Error> LocalOS::OpenForRead(const std::string& path, struct stat* st) const {
  auto rel = BelowRoot(path);
  if (!rel) return OpenRegularFile(path, st);
  auto fd = OpenBeneath(root_, *rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    struct stat type {};
    // A socket cannot be opened at all; say what it is rather than "no such device or address".
    if (fd.error() == ENXIO && ::lstat(path.c_str(), &type) == 0 && !S_ISREG(type.st_mode)) {
      return std::unexpected(NotRegularFileError("read", path, type.st_mode));
    }
    return std::unexpected(BeneathError("open", path, fd.error()));
  }
  return CheckRegularForRead(fd->Release(), path, st);
}

std::expected<std::unique_ptr<ReadStream>, Error> LocalOS::Open(const std::string& path) {
  auto fd = OpenForRead(path, nullptr);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FdStream>(*fd, path);
}

std::expected<std::string, Error> LocalOS::ReadFile(const std::string& path) {
  struct stat st {};
  auto fd = OpenForRead(path, &st);
  if (!fd) return std::unexpected(fd.error());
  FdCloser closer(*fd);
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

namespace {

// Truncates the open file and writes `data` into it: the same file, owner, mode and links.
Error WriteInPlace(int fd, std::string_view data, const std::string& path) {
  if (::ftruncate(fd, 0) != 0) return PathError("truncate", path, errno);
  if (Error err = WriteAll(fd, data, path)) return err;
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  return {};
}

// A name for a temporary file beside `name`: ".<name>.mivo-" and six letters and digits.
std::string TempFileName(const std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kChars[random() % (sizeof kChars - 1)];
  return "." + name + std::string(kTempFileInfix) + suffix;
}

// Writes `data` to a temporary file in the directory `dir_fd` with the given owner and mode and
// renames it over `name` there, so a failed write (a full disk) leaves the old content, and
// neither file can be made anywhere but in that directory. False, with nothing left behind and
// errno set, when the temporary file cannot be made or given the owner; `err` is then untouched.
bool ReplaceFileAt(int dir_fd, const std::string& name, std::string_view data, mode_t mode,
                   const struct stat* owner, const std::string& path, Error& err) {
  std::string tmp_name;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp_name = TempFileName(name);
    fd = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  auto give_up = [&] {
    int e = errno;
    ::close(fd);
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    errno = e;
  };
  // The owner goes first: a change of owner clears the set-id bits of the mode.
  if (owner != nullptr && ::fchown(fd, owner->st_uid, owner->st_gid) != 0) {
    give_up();
    return false;
  }
  if (::fchmod(fd, mode) != 0) {
    err = PathError("chmod", path, errno);
  } else if (Error written = WriteAll(fd, data, path)) {
    err = written;
  } else if (::fsync(fd) != 0) {
    err = PathError("sync", path, errno);
  }
  if (err) {
    give_up();
    return true;
  }
  if (::close(fd) != 0) {
    err = PathError("close", path, errno);
  } else if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, name.c_str()) != 0) {
    err = PathError("rename", path, errno);
  }
  if (err) ::unlinkat(dir_fd, tmp_name.c_str(), 0);
  return true;
}

// ReplaceFileAt for the file at `target`, in its directory.
bool ReplaceFile(const std::string& target, std::string_view data, mode_t mode,
                 const struct stat* owner, const std::string& path, Error& err) {
  UniqueFd dir(::open(PathDir(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  return ReplaceFileAt(dir.get(), PathBase(target), data, mode, owner, path, err);
}

mode_t CreationMode(uint32_t perm) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(perm) & 07777 & ~mask;
}

// Where open(O_CREAT) would create `path` when it is a symbolic link whose target does not exist
// yet: the end of its chain of links. `path` itself otherwise.
std::string DanglingLinkEnd(const std::string& path) {
  std::string at = path;
  for (int links = 0; links < 40; ++links) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(at.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) == sizeof target) break;
    std::string next(target, static_cast<size_t>(n));
    if (!next.starts_with('/')) next = at.substr(0, at.rfind('/') + 1) + next;
    at = std::move(next);
  }
  return at;
}

}  // namespace

Error LocalOS::WriteBelowRoot(const std::string& path, const std::string& rel,
                              std::string_view data, uint32_t perm, int links_left) const {
  auto dir = OpenBeneath(root_, PathDir(rel), O_PATH | O_DIRECTORY);
  if (!dir) return BeneathError("open", path, dir.error());
  const std::string name = PathBase(rel);
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return PathError("open", path, errno);
    Error err;
    if (!ReplaceFileAt(dir->get(), name, data, CreationMode(perm), nullptr, path, err)) {
      return PathError("open", path, errno);
    }
    return err;
  }
  if (S_ISLNK(st.st_mode)) {
    // Written through to the file the link names (created there when missing), as long as that
    // lies in the project; the write then starts again from the root.
    if (links_left == 0) return PathError("open", path, ELOOP);
    char real_root[PATH_MAX];
    char found[PATH_MAX];
    if (::realpath(root_.c_str(), real_root) == nullptr) return PathError("open", path, errno);
    std::optional<std::string> next;
    if (::realpath(PathJoin({root_, rel}).c_str(), found) != nullptr) {
      next = RelBelow(real_root, found);
    } else if (errno == ENOENT) {
      ssize_t n = ::readlinkat(dir->get(), name.c_str(), found, sizeof found);
      if (n < 0 || static_cast<size_t>(n) == sizeof found) return PathError("open", path, errno);
      std::string target(found, static_cast<size_t>(n));
      if (PathIsAbs(target)) {
        next = RelBelow(root_, PathClean(target));
        if (!next) next = RelBelow(real_root, PathClean(target));
      } else {
        std::string joined = PathClean(PathJoin({PathDir(rel), target}));
        if (joined != ".." && !joined.starts_with("../")) next = joined;
      }
    } else {
      return PathError("open", path, errno);
    }
    if (!next || *next == ".") return BeneathError("open", path, EXDEV);
    return WriteBelowRoot(path, *next, data, perm, links_left - 1);
  }
  if (!S_ISREG(st.st_mode)) return NotRegularFileError("open", path, st.st_mode);
  int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  // ELOOP: the file was swapped for a link since it was looked at.
  if (fd < 0)
    return errno == ELOOP ? BeneathError("open", path, EXDEV) : PathError("open", path, errno);
  FdCloser closer(fd);
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegularFileError("open", path, st.st_mode);
  // Replaced as a whole unless other names link to the file (they would keep the old text).
  if (st.st_nlink == 1) {
    Error err;
    if (ReplaceFileAt(dir->get(), name, data, st.st_mode & 07777, &st, path, err)) return err;
  }
  return WriteInPlace(fd, data, path);
}

Error LocalOS::WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  if (auto rel = BelowRoot(path)) {
    if (*rel == ".") return PathError("open", path, EISDIR);
    return WriteBelowRoot(path, *rel, data, perm, 40);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("open", path, errno);
    Error err;
    // A missing or read-only directory is reported in terms of the path asked for.
    if (!ReplaceFile(DanglingLinkEnd(path), data, CreationMode(perm), nullptr, path, err)) {
      return PathError("open", path, errno);
    }
    return err;
  }
  if (!S_ISREG(st.st_mode)) return NotRegularFileError("open", path, st.st_mode);
  // A plain open decides what may be written, so a read-only file is refused exactly as a shell
  // redirection would refuse it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, errno);
  FdCloser closer(fd);
  // Replacing the file is safer against a crash, but only where nobody could tell it was
  // replaced: not when other names link to it (they would keep the old text), and not in a
  // directory the user may not write. A symbolic link is written through to the file it names.
  char resolved[PATH_MAX];
  std::string target = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  bool dir_writable = ::faccessat(AT_FDCWD, PathDir(target).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (st.st_nlink == 1 && dir_writable) {
    Error err;
    if (ReplaceFile(target, data, st.st_mode & 07777, &st, path, err)) return err;
  }
  return WriteInPlace(fd, data, path);
}

std::expected<std::vector<DirEntry>, Error> LocalOS::ReadDir(const std::string& path) {
  DIR* dir = nullptr;
  if (auto rel = BelowRoot(path)) {
    auto fd = OpenBeneath(root_, *rel, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(BeneathError("open", path, fd.error()));
    dir = ::fdopendir(fd->get());
    if (dir == nullptr) return std::unexpected(PathError("open", path, errno));
    fd->Release();  // the stream owns it now
  } else {
    dir = ::opendir(path.c_str());
  }
  if (dir == nullptr) return std::unexpected(PathError("open", path, errno));
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    switch (d->d_type) {
      case DT_DIR:
        e.type = kModeDir;
        break;
      case DT_REG:
        e.type = kModeRegular;
        break;
      case DT_LNK:
        e.type = kModeSymlink;
        break;
      default: {
        struct stat st {};
        std::string full = PathJoin({path, name});
        if (::lstat(full.c_str(), &st) == 0) e.type = st.st_mode & kModeTypeMask;
      }
    }
    e.is_dir = e.type == kModeDir;
    entries.push_back(std::move(e));
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return std::unexpected(PathError("readdirent", path, read_errno));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::expected<FileInfo, Error> LocalOS::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  return InfoFromStat(path, st);
}

std::expected<FileInfo, Error> LocalOS::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathError("lstat", path, errno));
  return InfoFromStat(path, st);
}

std::expected<std::string, Error> LocalOS::RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return std::unexpected(PathError("realpath", path, errno));
  }
  return std::string(resolved);
}

std::expected<std::string, Error> LocalOS::ReadLink(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n < 0) return std::unexpected(PathError("readlink", path, errno));
  if (static_cast<size_t>(n) == sizeof target) {
    return std::unexpected(PathError("readlink", path, ENAMETOOLONG));
  }
  return std::string(target, static_cast<size_t>(n));
}

std::shared_ptr<FS> NewLocalOS(const std::string& root) { return std::make_shared<LocalOS>(root); }

}  // namespace mivo
