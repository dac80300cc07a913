// The temporary files of remote writes that could not be removed because the connection to their
// host was lost mid-write: remembered for the process's life, per host, and removed by the next
// connection to that host. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace mivo::sshfs {

class StaleTempFiles {
 public:
  // The process's one registry.
  static StaleTempFiles& Get();

  // A temporary file may be left on `host` ("address:port").
  void Note(const std::string& host, const std::string& path);
  // Every file noted for `host`, forgotten here; the caller removes them (and notes again what it
  // could not reach).
  std::vector<std::string> Take(const std::string& host);

 private:
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> files_;  // guarded by mu_
};

}  // namespace mivo::sshfs
