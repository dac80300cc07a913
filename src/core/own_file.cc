/*
 * Reads a file only after finding it a regular file of the effective user, and replaces one
 * without ever opening the old file. ReadOwnFile goes through OpenOwnFile, which refuses a final
 * link and then judges the descriptor it got, so the file checked is the file read. ReplaceOwnFile
 * makes the missing directories, fills a temporary file and renames it over the name. The
 * functions share no state; failures come back as errors naming the path.
 */
#include "core/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/path.h"

namespace mivo {

namespace {

Error NotRegular(const std::string& path) {
  return Errorf("{}: not a regular file; refusing to use it as a file of mivo's own", path);
}

Error SymbolicLink(const std::string& path) {
  return Errorf("{}: is a symbolic link; refusing to follow it for a file of mivo's own", path);
}

// The link test comes first: a link also fails the regular-file test and would lose its own
// message.
Error CheckStat(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) return SymbolicLink(path);
  if (!S_ISREG(st.st_mode)) return NotRegular(path);
  if (st.st_uid != ::geteuid()) {
    return Errorf("{}: owned by another user (uid {}); refusing to use it as a file of mivo's own",
                  path, st.st_uid);
  }
  return {};
}

// Reads errno, so it must run before another call can change it.
Error SystemError(const std::string& what) { return Errorf("{}: {}", what, std::strerror(errno)); }

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write " + path);
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, Error> ReadOwnFile(const std::string& path) {
  struct stat st {};
  // Only a missing name gives nullopt. A dangling link is still found by lstat, so it goes on to
  // OpenOwnFile and is refused there.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto fd = OpenOwnFile(path, O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read " + path));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Error ReplaceOwnFile(const std::string& path, std::string_view text) {
  if (Error err = MakePrivateDirs(PathDir(path))) return err;
  std::string name = path + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, terminated copy.
  std::vector<char> tmp(name.begin(), name.end());
  tmp.push_back('\0');
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return SystemError("create a file beside " + path);
  const std::string tmp_path(tmp.data());
  Error err = WriteAll(fd, text, tmp_path);
  // Synced before the rename, so that the name does not come to stand for text that is not on disk
  // yet. Later steps run only without an error, but close always runs, and the first error is the
  // one kept.
  if (!err && ::fsync(fd) != 0) err = SystemError("sync " + tmp_path);
  if (::close(fd) != 0 && !err) err = SystemError("close " + tmp_path);
  if (!err && ::rename(tmp_path.c_str(), path.c_str()) != 0) err = SystemError("rename " + path);
  if (err) ::unlink(tmp_path.c_str());
  return err;
}

std::expected<UniqueFd, Error> OpenOwnFile(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK: opening a FIFO planted under the name returns at once (and is then refused)
  // instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    // Saved because the lstat below may overwrite errno.
    int e = errno;
    // Say what stands under the name when it is what open(2) refused (ELOOP for a link, ENXIO
    // for a pipe with no reader, EISDIR).
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return std::unexpected(CheckStat(st, path));
    }
    return std::unexpected(Errorf("open {}: {}", path, std::strerror(e)));
  }
  if (Error err = CheckOwnFile(fd.get(), path)) return std::unexpected(err);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Error CheckOwnFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("stat {}: {}", path, std::strerror(errno));
  return CheckStat(st, path);
}

Error CheckOwnFileIfPresent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Errorf("stat {}: {}", path, std::strerror(errno));
  }
  return CheckStat(st, path);
}

Error MakePrivateDirs(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (Error err = MakePrivateDirs(PathDir(dir))) return err;
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir " + dir);
  return {};
}

}  // namespace mivo
