// LocalOS: the FS of the local machine. Immutable; safe from any thread.
//
// A LocalOS made for a project root confines what is read and written below that root: Open,
// ReadFile, WriteFile and ReadDir of a path below it resolve the path and open the file in one
// step, so that a symbolic link leading out of the project is refused, also one swapped in after
// the path rules allowed the path. Links that stay in the project are followed. Paths elsewhere are
// opened as they stand.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "core/fs.h"

namespace mivo {

class LocalOS : public FS {
 public:
  // No root: every path is opened as it stands.
  LocalOS() = default;
  // Confined to `root` (made absolute and cleaned); "" or "/" confines nothing.
  explicit LocalOS(const std::string& root);

  // Open, ReadFile and WriteFile refuse anything but a regular file (a named pipe, a socket or a
  // device could block forever), with an error naming the path, and never wait in open().
  [[nodiscard]] std::expected<std::unique_ptr<ReadStream>, Error> Open(
      const std::string& path) override;
  [[nodiscard]] std::expected<std::string, Error> ReadFile(const std::string& path) override;
  // Replaces the file as a whole (a temporary file renamed over it), so a failed write, such as on
  // a full disk, leaves the old content; an existing file keeps its mode.
  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override;
  [[nodiscard]] std::expected<std::vector<DirEntry>, Error> ReadDir(
      const std::string& path) override;
  [[nodiscard]] std::expected<FileInfo, Error> Stat(const std::string& path) override;
  [[nodiscard]] std::expected<FileInfo, Error> Lstat(const std::string& path) override;
  [[nodiscard]] std::expected<std::string, Error> RealPath(const std::string& path) override;
  [[nodiscard]] std::expected<std::string, Error> ReadLink(const std::string& path) override;
  // No shell; stdin from /dev/null; the child leads a new session, so it can never read from or
  // draw on the user's terminal; stdout and stderr share one pipe. When the context ends, or the
  // program exits, whatever is left of its process group is killed.
  RunResult Run(const CancelCtx& ctx, const std::string& name,
                const std::vector<std::string>& args) override;
  FSKind Kind() const override { return FSKind::kLocal; }

 private:
  // `path` relative to the root when it lies below it ("." for the root itself).
  std::optional<std::string> BelowRoot(const std::string& path) const;
  [[nodiscard]] std::expected<int, Error> OpenForRead(const std::string& path,
                                                      struct stat* st) const;
  Error WriteBelowRoot(const std::string& path, const std::string& rel, std::string_view data,
                       uint32_t perm, int links_left) const;

  std::string root_;  // "" when nothing is confined
};

// A LocalOS confined to `root` (see above); "" for none.
std::shared_ptr<FS> NewLocalOS(const std::string& root = "");

// "op path: reason", with ErrNotExist, ErrExist or ErrPermission as cause where errno says so.
Error PathError(std::string_view op, std::string_view path, int errno_value);

}  // namespace mivo
