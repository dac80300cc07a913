// Context: the execution context of a piece of work: cancellation, session identifier, base path,
// filesystem, permissions and message callbacks. Contexts form a chain through Sub(); permission
// entries and switches fall back to the parent. Thread-safe: every field is guarded by the
// context's lock, and a lookup up the chain holds one context's lock at a time, child first.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/change_guard.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/message.h"
#include "core/mutex.h"
#include "core/permission.h"
#include "core/tool.h"

namespace mivo {

class Context;

// Rewrites the message list about to be sent to a model.
using ContextCallback = std::function<std::expected<std::vector<Message>, Error>(
    const std::shared_ptr<Context>& ctx, const std::vector<Message>& messages)>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Use NewContext or Sub.
  Context(CancelCtx ctx, std::string base_path, std::shared_ptr<Context> parent,
          std::map<std::string, ContextCallback> callbacks, std::shared_ptr<mivo::FS> fs,
          std::string session_id);

  const CancelCtx& GetContext() const { return ctx_; }
  std::string GetBasePath() const;
  void SetBasePath(std::string path);
  // The filesystem; when none was set, a LocalOS confined to the base path.
  std::shared_ptr<mivo::FS> FS() const;
  void SetFS(std::shared_ptr<mivo::FS> fs);

  void Register(const std::string& name, ContextCallback callback);
  void ClearCallbacks();
  // Passes the list through every callback; a failing callback is logged and skipped.
  std::vector<Message> Build(const std::vector<Message>& messages);

  // An explicit entry for one tool, for what is decided per tool rather than by its effect.
  void SetPermission(const std::string& tool, Permission permission);
  // This context's entry for `tool`, else the parent's, recursively; none when no context in the
  // chain has one.
  std::optional<Permission> PermissionEntry(const std::string& tool) const;
  // The switches for the tools that change things.
  void SetSwitches(PermissionSwitches switches);
  // This context's switches, else the parent's, recursively; all off when none were set.
  PermissionSwitches Switches() const;
  // What a call of `tool`, whose declared effect is `effect`, runs under: its entry when the chain
  // has one, else EffectPermission of the effect under Switches(). A tool without an entry never
  // runs unasked for want of one.
  Permission GetPermission(const std::string& tool, ToolEffect effect) const;

  // The user's "yes, and do not ask again" for `tool`: kept by the outermost context, so it lasts
  // the session, for this request's children and the requests after it alike.
  void AllowForSession(const std::string& tool);
  // Whether AllowForSession was given for `tool` anywhere up the chain.
  bool AllowedForSession(const std::string& tool) const;
  // The guard told before file changes; when this context has none, the parent's, recursively.
  void SetChangeGuard(std::shared_ptr<ChangeGuard> guard);
  std::shared_ptr<ChangeGuard> GetChangeGuard() const;

  // A child sharing cancellation, base path and filesystem, with a copy of the callbacks, no
  // permission entries or switches of its own and this context as parent.
  std::shared_ptr<Context> Sub();

  // The identifier given at creation; empty for a child made with Sub.
  const std::string& SessionID() const { return session_id_; }

 private:
  const std::shared_ptr<Context> parent_;
  const CancelCtx ctx_;
  mutable Mutex mu_;
  std::map<std::string, ContextCallback> callbacks_ GUARDED_BY(mu_);
  std::string base_path_ GUARDED_BY(mu_);
  std::shared_ptr<mivo::FS> fs_ GUARDED_BY(mu_);
  std::map<std::string, Permission> permissions_ GUARDED_BY(mu_);
  std::optional<PermissionSwitches> switches_ GUARDED_BY(mu_);
  std::set<std::string> allowed_for_session_ GUARDED_BY(mu_);
  std::shared_ptr<ChangeGuard> change_guard_ GUARDED_BY(mu_);
  const std::string session_id_;
};

// A root context: a fresh session identifier carried by a context derived from `ctx`, the local
// filesystem confined to `base_path` (see LocalOS) and no permissions.
std::shared_ptr<Context> NewContext(const CancelCtx& ctx, const std::string& base_path);

// The session identifier a cancellation context carries, or "".
std::string SessionIDFromContext(const CancelCtx& ctx);

// A random version-4 UUID in its 36-character text form, from the system's random source.
std::string NewUUID();

}  // namespace mivo
