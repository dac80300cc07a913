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

std::expected<std::unique_ptr<ReadStream>, Error> LocalOS::Open(const std::string& path) {
  auto fd = OpenRegularFile(path, nullptr);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FdStream>(*fd, path);
}

std::expected<std::string, Error> LocalOS::ReadFile(const std::string& path) {
  struct stat st {};
  auto fd = OpenRegularFile(path, &st);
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

// Writes `data` to a temporary file beside `target` with the given owner and mode and renames it
// over `target`, so a failed write (a full disk) leaves the old content. False, with nothing left
// behind, when the temporary file cannot be made or given the owner; `err` is then untouched.
bool ReplaceFile(const std::string& target, std::string_view data, mode_t mode,
                 const struct stat* owner, const std::string& path, Error& err) {
  std::string tmp_template = TempFileTemplate(target);
  std::vector<char> tmp(tmp_template.begin(), tmp_template.end());
  tmp.push_back('\0');
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::string tmp_path(tmp.data());
  auto give_up = [&] {
    ::close(fd);
    ::unlink(tmp_path.c_str());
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
  } else if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
    err = PathError("rename", path, errno);
  }
  if (err) ::unlink(tmp_path.c_str());
  return true;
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

Error LocalOS::WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("open", path, errno);
    mode_t mask = ::umask(0);
    ::umask(mask);
    Error err;
    // A missing or read-only directory is reported in terms of the path asked for.
    if (!ReplaceFile(DanglingLinkEnd(path), data, static_cast<mode_t>(perm) & 07777 & ~mask,
                     nullptr, path, err)) {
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
  DIR* dir = ::opendir(path.c_str());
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

std::shared_ptr<FS> NewLocalOS() { return std::make_shared<LocalOS>(); }

}  // namespace mivo
