/*
 * Each method makes the same call on one shared target and returns its result untouched, errors
 * included, so callers see the target's own paths and messages.
 */
#include "core/forwarding_fs.h"

namespace mivo {

// `target` must not be null, since the methods dereference it without a check. Shared ownership
// keeps it alive as long as this wrapper.
ForwardingFS::ForwardingFS(std::shared_ptr<FS> target) : target_(std::move(target)) {}

std::expected<std::unique_ptr<ReadStream>, Error> ForwardingFS::Open(const std::string& path) {
  return target_->Open(path);
}
std::expected<std::string, Error> ForwardingFS::ReadFile(const std::string& path) {
  return target_->ReadFile(path);
}
Error ForwardingFS::WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  return target_->WriteFile(path, data, perm);
}
std::expected<std::vector<DirEntry>, Error> ForwardingFS::ReadDir(const std::string& path) {
  return target_->ReadDir(path);
}
std::expected<FileInfo, Error> ForwardingFS::Stat(const std::string& path) {
  return target_->Stat(path);
}
std::expected<FileInfo, Error> ForwardingFS::Lstat(const std::string& path) {
  return target_->Lstat(path);
}
std::expected<std::string, Error> ForwardingFS::RealPath(const std::string& path) {
  return target_->RealPath(path);
}

// Without this override the FS default would answer "invalid argument" even for links the target
// can read.
std::expected<std::string, Error> ForwardingFS::ReadLink(const std::string& path) {
  return target_->ReadLink(path);
}
RunResult ForwardingFS::Run(const CancelCtx& ctx, const std::string& name,
                            const std::vector<std::string>& args) {
  return target_->Run(ctx, name, args);
}
// A derived class that changes ReadDir or Stat must override this and Glob as well for walks to
// show the change.
Error ForwardingFS::WalkDir(const std::string& root, const WalkDirFunc& fn) {
  return target_->WalkDir(root, fn);
}
std::expected<std::vector<std::string>, Error> ForwardingFS::Glob(const std::string& pattern) {
  return target_->Glob(pattern);
}

// The inherited default returns nullopt, which would make callers read every file even where the
// target can search by itself.
std::optional<std::vector<HeldFile>> ForwardingFS::FilesHolding(
    const CancelCtx& ctx, const std::string& root, const std::vector<std::string>& literals) {
  return target_->FilesHolding(ctx, root, literals);
}

std::string ForwardingFS::Join(const std::vector<std::string>& elems) const {
  return target_->Join(elems);
}
std::string ForwardingFS::Clean(const std::string& path) const { return target_->Clean(path); }
bool ForwardingFS::IsAbs(const std::string& path) const { return target_->IsAbs(path); }
// The parameter `target` is a path; the wrapped filesystem is `target_`.
std::expected<std::string, Error> ForwardingFS::Rel(const std::string& base,
                                                    const std::string& target) const {
  return target_->Rel(base, target);
}
std::string ForwardingFS::Dir(const std::string& path) const { return target_->Dir(path); }
std::string ForwardingFS::Base(const std::string& path) const { return target_->Base(path); }
std::string ForwardingFS::ToSlash(const std::string& path) const { return target_->ToSlash(path); }
std::expected<bool, Error> ForwardingFS::Match(const std::string& pattern,
                                               const std::string& name) const {
  return target_->Match(pattern, name);
}

// A wrapper around a kLocal filesystem reports kLocal, not the inherited kOther.
FSKind ForwardingFS::Kind() const { return target_->Kind(); }
RemoteEndpoint ForwardingFS::Remote() const { return target_->Remote(); }
// Closes the shared target, so its other holders are affected too. Destroying the wrapper only
// drops its reference.
Error ForwardingFS::Close() { return target_->Close(); }

}  // namespace mivo
