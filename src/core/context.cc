/*
 * Holds the settings of a piece of work and resolves permissions, switches and the change guard
 * along a chain of parents. Lookups release their own lock before asking the parent, whose pointer
 * is const and needs no lock. Sub copies the callbacks, base path and filesystem at that moment,
 * whereas the chained settings are looked up on each call, so later changes in a parent still
 * reach its children. Session-wide approvals live in the outermost context only.
 */
#include "core/context.h"

#include <sys/random.h>

#include <cerrno>

#include "core/local_os.h"
#include "core/log.h"
#include "core/session_context.h"

namespace mivo {

namespace {
const char* const kSessionIDKey = "mivo.session_id";
}  // namespace

Context::Context(CancelCtx ctx, std::string base_path, std::shared_ptr<Context> parent,
                 std::map<std::string, ContextCallback> callbacks, std::shared_ptr<mivo::FS> fs,
                 std::string session_id)
    : parent_(std::move(parent)),
      ctx_(std::move(ctx)),
      callbacks_(std::move(callbacks)),
      base_path_(std::move(base_path)),
      fs_(std::move(fs)),
      session_id_(std::move(session_id)) {}

std::string Context::GetBasePath() const {
  MutexLock lock(mu_);
  return base_path_;
}

void Context::SetBasePath(std::string path) {
  MutexLock lock(mu_);
  base_path_ = std::move(path);
}

// The fallback is built after the lock is released and is not stored, so a later SetBasePath shows
// in the next call. Once a filesystem is set, changing the base path does not alter it.
std::shared_ptr<FS> Context::FS() const {
  std::string base;
  {
    MutexLock lock(mu_);
    if (fs_) return fs_;
    base = base_path_;
  }
  return NewLocalOS(base);
}

void Context::SetFS(std::shared_ptr<mivo::FS> fs) {
  MutexLock lock(mu_);
  fs_ = std::move(fs);
}

void Context::Register(const std::string& name, ContextCallback callback) {
  MutexLock lock(mu_);
  callbacks_[name] = std::move(callback);
}

void Context::ClearCallbacks() {
  MutexLock lock(mu_);
  callbacks_ = {};
}

// Callbacks run on a copy of the map and without the lock, so they may call this context's locking
// methods; a callback registered meanwhile first runs in the next Build. They run in order of
// name, each on the previous one's result. The context must be owned by a shared_ptr for
// shared_from_this.
std::vector<Message> Context::Build(const std::vector<Message>& messages) {
  std::map<std::string, ContextCallback> callbacks;
  {
    MutexLock lock(mu_);
    callbacks = callbacks_;
  }
  std::vector<Message> current = messages;
  auto self = shared_from_this();
  for (const auto& [name, callback] : callbacks) {
    auto next = callback(self, current);
    if (!next) {
      LogLine(next.error().Text());
      // `current` is still the last good list, so the next callback continues from there.
      continue;
    }
    current = std::move(*next);
  }
  return current;
}

void Context::SetPermission(const std::string& tool, Permission permission) {
  MutexLock lock(mu_);
  permissions_[tool] = permission;
}

std::optional<Permission> Context::PermissionEntry(const std::string& tool) const {
  {
    MutexLock lock(mu_);
    if (auto it = permissions_.find(tool); it != permissions_.end()) return it->second;
  }
  if (parent_) return parent_->PermissionEntry(tool);
  return std::nullopt;
}

void Context::SetSwitches(PermissionSwitches switches) {
  MutexLock lock(mu_);
  switches_ = switches;
}

void Context::SetChangeGuard(std::shared_ptr<ChangeGuard> guard) {
  MutexLock lock(mu_);
  change_guard_ = std::move(guard);
}

std::shared_ptr<ChangeGuard> Context::GetChangeGuard() const {
  {
    MutexLock lock(mu_);
    if (change_guard_) return change_guard_;
  }
  if (parent_) return parent_->GetChangeGuard();
  return nullptr;
}

PermissionSwitches Context::Switches() const {
  {
    MutexLock lock(mu_);
    // Switches are taken as a whole set: once a child has its own, none of the parent's are merged
    // in.
    if (switches_) return *switches_;
  }
  if (parent_) return parent_->Switches();
  return {};
}

Permission Context::GetPermission(const std::string& tool, ToolEffect effect) const {
  // An entry anywhere in the chain wins over the switches, even over switches set closer to this
  // context.
  if (std::optional<Permission> entry = PermissionEntry(tool)) return *entry;
  return EffectPermission(effect, Switches());
}

void Context::AllowForSession(const std::string& tool) {
  // Walks to the outermost context before locking, so the sets of the contexts between stay empty.
  if (parent_) return parent_->AllowForSession(tool);
  MutexLock lock(mu_);
  allowed_for_session_.insert(tool);
}

bool Context::AllowedForSession(const std::string& tool) const {
  if (parent_) return parent_->AllowedForSession(tool);
  MutexLock lock(mu_);
  return allowed_for_session_.contains(tool);
}

std::shared_ptr<Context> Context::Sub() {
  MutexLock lock(mu_);
  // The child's own identifier is empty, but it shares ctx_, so SessionIDFromContext on its
  // cancellation context still finds the session's.
  return std::make_shared<Context>(ctx_, base_path_, shared_from_this(), callbacks_, fs_, "");
}

std::string NewUUID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got`.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version and variant bits and keeps the rest random: 0xAB in byte 6 becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::shared_ptr<Context> NewContext(const CancelCtx& ctx, const std::string& base_path) {
  return NewContextForSession(ctx, base_path, NewUUID());
}

std::shared_ptr<Context> NewContextForSession(const CancelCtx& ctx, const std::string& base_path,
                                              const std::string& id) {
  // Stored as a std::string, the exact type SessionIDFromContext casts to; another type would read
  // back as "".
  CancelCtx with_id = ctx.WithValue(kSessionIDKey, id);
  return std::make_shared<Context>(with_id, base_path, nullptr,
                                   std::map<std::string, ContextCallback>{}, NewLocalOS(base_path),
                                   id);
}

std::string SessionIDFromContext(const CancelCtx& ctx) {
  const std::any* value = ctx.Value(kSessionIDKey);
  if (value == nullptr) return "";
  if (const auto* s = std::any_cast<std::string>(value)) return *s;
  return "";
}

}  // namespace mivo
