/*
 * Loads a library and looks up its functions, turning loader failures into errors.
 */
#include "core/shared_library.h"

#include <dlfcn.h>

namespace mivo {

std::expected<SharedLibrary, Error> SharedLibrary::Open(const char* soname,
                                                        const std::string& what) {
  // RTLD_NOW makes unresolved symbols fail here, not at a later call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(Errorf("load {}: {}", what, ::dlerror()));
  return SharedLibrary(handle, soname, what);
}

void* SharedLibrary::Symbol(const char* name) {
  void* sym = ::dlsym(handle_, name);
  // Later misses leave the first error in place.
  if (sym == nullptr && !missing_) {
    missing_ = Errorf("load {}: {} has no {}", what_, soname_, name);
  }
  return sym;
}

}  // namespace mivo
