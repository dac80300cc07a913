// A root context for a session that already has its identifier: a resumed session goes on under
// the one it was saved with. Defined beside NewContext (context.cc), which shares the key the
// identifier is carried under.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"

namespace mivo {

// As NewContext, with `session_id` instead of a fresh one.
std::shared_ptr<Context> NewContextForSession(const CancelCtx& ctx, const std::string& base_path,
                                              const std::string& session_id);

}  // namespace mivo
