// SharedLibrary: a system library opened at run time rather than linked, for the big ones that
// the start of the program does not need; loading them at start would cost more than the rest
// of the start together.
#pragma once

#include <expected>
#include <string>

#include "core/error.h"

namespace mivo {

class SharedLibrary {
 public:
  // Opens `soname` for good (it is never closed). `what` names the library in errors:
  // "load <what>: <the loader's reason>".
  [[nodiscard]] static std::expected<SharedLibrary, Error> Open(const char* soname,
                                                                const std::string& what);

  // Sets `fn` to the library's function `name`; the first one that is missing is kept as the
  // error of Missing().
  template <typename Fn>
  void Bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(Symbol(name));
  }
  // "load <what>: <soname> has no <name>" for the first missing function; none when all were
  // found.
  const Error& Missing() const { return missing_; }

 private:
  SharedLibrary(void* handle, std::string soname, std::string what)
      : handle_(handle), soname_(std::move(soname)), what_(std::move(what)) {}
  void* Symbol(const char* name);

  void* handle_;
  std::string soname_;
  std::string what_;
  Error missing_;
};

}  // namespace mivo
