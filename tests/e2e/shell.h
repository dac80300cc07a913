// Shell: runs a command line with /bin/sh and returns what it printed on standard output, for the
// end-to-end tests and benchmarks that look at processes and files from outside the program.
#pragma once

#include <cstdio>
#include <string>

namespace mivo::e2e {

inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace mivo::e2e
