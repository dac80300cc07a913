// The temporary files of remote writes that could not be removed because the connection to their
// host was lost mid-write: remembered per host, and removed by the next connection to that host.
// With a file (UseFile) they are kept there, so that the next run of the program removes them
// too; the file is one of this program's own (mode 0600, no symbolic link followed) and is read
// and rewritten on every change under a lock between processes (StoreUpdateLock), so runs side by
// side keep each other's entries. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store_update_lock.h"

namespace mivo::sshfs {

class StaleTempFiles {
 public:
  // The process's one registry.
  static StaleTempFiles& Get();

  // Keeps the registry in `path` from now on, with what is noted in memory so far ("" keeps it in
  // memory only).
  void UseFile(const std::string& path);
  // A temporary file may be left on `host` ("address:port").
  void Note(const std::string& host, const std::string& path);
  // Every file noted for `host`, forgotten here; the caller removes them (and notes again what it
  // could not reach).
  std::vector<std::string> Take(const std::string& host);

 private:
  using Files = std::map<std::string, std::set<std::string>>;
  // The file's entries merged into files_, for a change; an unreadable file is logged and counts
  // as empty.
  void LoadLocked();
  // Held across a load and the save after it, so another run's change in between is not lost;
  // nothing without a file.
  std::optional<StoreUpdateLock> LockFileLocked() const;
  void SaveLocked();

  std::mutex mu_;
  std::string path_;  // guarded by mu_
  Files files_;       // guarded by mu_
};

}  // namespace mivo::sshfs
