// ChangeGuard: told before a tool call that may change the project's files runs, so that the
// state of the files can be recorded first (a checkpoint). Installed on a context and found by
// every context derived from it. Implementations are called from the concurrent tool calls of a
// turn and must be thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/tool.h"

namespace mivo {

class Context;

class ChangeGuard {
 public:
  virtual ~ChangeGuard() = default;
  // A call of a tool with `effect` is about to run; `path` is the file it names ("" when it names
  // none, as a command does). Returns once what the call may change is recorded, or recording
  // failed (then the call runs anyway; the guard reports the failure itself).
  virtual void BeforeChange(const std::shared_ptr<Context>& ctx, ToolEffect effect,
                            const std::string& path) = 0;
};

// Whether a call of a tool with `effect` can change files.
inline bool MayChangeFiles(ToolEffect effect) {
  return effect == ToolEffect::kWritesFiles || effect == ToolEffect::kRunsCommands ||
         effect == ToolEffect::kRunsFixedCommands;
}

}  // namespace mivo
