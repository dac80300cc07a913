#include "sshfs/stale_temp_files.h"

namespace mivo::sshfs {

StaleTempFiles& StaleTempFiles::Get() {
  static StaleTempFiles registry;
  return registry;
}

void StaleTempFiles::Note(const std::string& host, const std::string& path) {
  std::lock_guard lock(mu_);
  files_[host].insert(path);
}

std::vector<std::string> StaleTempFiles::Take(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = files_.find(host);
  if (it == files_.end()) return {};
  std::vector<std::string> files(it->second.begin(), it->second.end());
  files_.erase(it);
  return files;
}

}  // namespace mivo::sshfs
