// Trying a model call again when its reply broke off for a passing reason (a gateway's "Provider
// disconnected", a "server_error" event, a cut transfer) before any text of it was shown, with
// the waits and the number of tries of the HTTP retries (net/retry.h). A failure for good (no
// quota, a bad key, a request too large) or one after text was shown is returned as it is. Each
// wait is announced as a debug event carrying it for the status line. Thread-safe as the backend.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "ai/backend.h"
#include "core/output.h"

namespace mivo::agent {

bool IsTransientStreamError(const Error& err);

std::expected<ai::ChatResult, Error> ChatWithRetries(const CancelCtx& ctx, ai::Backend& backend,
                                                     const std::vector<Message>& msgs,
                                                     const std::vector<ToolDef>& tools,
                                                     std::optional<bool> think,
                                                     const ai::OnDelta& on_delta,
                                                     OutputChannel& out);

}  // namespace mivo::agent
