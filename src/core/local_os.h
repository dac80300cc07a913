// LocalOS: the FS of the local machine. Stateless; safe from any thread.
#pragma once

#include <memory>

#include "core/fs.h"

namespace mivo {

class LocalOS : public FS {
 public:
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
};

std::shared_ptr<FS> NewLocalOS();

// "op path: reason", with ErrNotExist, ErrExist or ErrPermission as cause where errno says so.
Error PathError(std::string_view op, std::string_view path, int errno_value);

}  // namespace mivo
