// ForwardingFS: an FS that passes every call to another FS it holds. Derive from it to change a
// few calls (injecting faults, tracing) and leave the rest to the filesystem underneath, local or
// remote. It adds no state of its own, so it is as thread-safe as the FS it wraps.
#pragma once

#include <memory>

#include "core/fs.h"

namespace mivo {

class ForwardingFS : public FS {
 public:
  explicit ForwardingFS(std::shared_ptr<FS> target);

  // The filesystem the calls go to.
  const std::shared_ptr<FS>& target() const { return target_; }

  [[nodiscard]] std::expected<std::unique_ptr<ReadStream>, Error> Open(
      const std::string& path) override;
  [[nodiscard]] std::expected<std::string, Error> ReadFile(const std::string& path) override;
  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override;
  [[nodiscard]] std::expected<std::vector<DirEntry>, Error> ReadDir(
      const std::string& path) override;
  [[nodiscard]] std::expected<FileInfo, Error> Stat(const std::string& path) override;
  [[nodiscard]] std::expected<FileInfo, Error> Lstat(const std::string& path) override;
  [[nodiscard]] std::expected<std::string, Error> RealPath(const std::string& path) override;
  [[nodiscard]] std::expected<std::string, Error> ReadLink(const std::string& path) override;
  RunResult Run(const CancelCtx& ctx, const std::string& name,
                const std::vector<std::string>& args) override;
  // The target's own walk and glob, which call the target's ReadDir and Stat, not this one's.
  Error WalkDir(const std::string& root, const WalkDirFunc& fn) override;
  [[nodiscard]] std::expected<std::vector<std::string>, Error> Glob(
      const std::string& pattern) override;
  [[nodiscard]] std::optional<std::vector<HeldFile>> FilesHolding(
      const CancelCtx& ctx, const std::string& root,
      const std::vector<std::string>& literals) override;

  std::string Join(const std::vector<std::string>& elems) const override;
  std::string Clean(const std::string& path) const override;
  bool IsAbs(const std::string& path) const override;
  [[nodiscard]] std::expected<std::string, Error> Rel(const std::string& base,
                                                      const std::string& target) const override;
  std::string Dir(const std::string& path) const override;
  std::string Base(const std::string& path) const override;
  std::string ToSlash(const std::string& path) const override;
  [[nodiscard]] std::expected<bool, Error> Match(const std::string& pattern,
                                                 const std::string& name) const override;

  FSKind Kind() const override;
  RemoteEndpoint Remote() const override;
  Error Close() override;

 private:
  std::shared_ptr<FS> target_;
};

}  // namespace mivo
