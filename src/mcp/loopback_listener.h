// LoopbackListener: the redirect target of a browser login. Listens on 127.0.0.1 on a port the
// system picks, and takes the first request for "/callback" with its query parameters; anything
// else is answered 404 and ignored. Used by one thread at a time.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "core/unique_fd.h"

namespace mivo::mcp {

class LoopbackListener {
 public:
  // Starts listening.
  [[nodiscard]] static std::expected<LoopbackListener, Error> Open();

  // "http://127.0.0.1:<port>/callback"
  std::string RedirectUri() const;

  // Waits for the browser's request and returns its query parameters; the browser is shown
  // a short page. Fails when `ctx` ends.
  [[nodiscard]] std::expected<std::map<std::string, std::string>, Error> Wait(const CancelCtx& ctx);

 private:
  LoopbackListener(UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}

  UniqueFd fd_;
  int port_;
};

}  // namespace mivo::mcp
