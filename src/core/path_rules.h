// Confinement of model-chosen paths to the project: the jail (the base path) and the ignore file
// ".cursorignore" in the base path. Works on any FS of the context.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace mivo {

class Context;

// An absolute path unchanged; otherwise the base path joined with `path`, cleaned.
std::string ResolvePath(const std::shared_ptr<Context>& ctx, const std::string& path);

struct AccessDecision {
  bool allowed = false;
  std::string reason;  // "" when allowed; "jail", "invalid path", ".cursorignore:<pattern>" or
                       // the error of reading the ignore file
};

// Whether a path (as ResolvePath gives it) may be touched. A path is inside the jail only when,
// with its existing part resolved through symbolic links, it lies inside the base path.
AccessDecision CanAccess(const std::shared_ptr<Context>& ctx, const std::string& path);

}  // namespace mivo
