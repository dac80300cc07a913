/*
 * Keeps the remote paths still to be deleted, grouped by host, in a map that is mirrored in a text
 * file once UseFile has named one. A change takes mu_, then the lock between processes, merges the
 * file into the map, alters the map and writes the whole map back. That order matters: a save
 * without the load before it would wipe out what another run has added. The methods ending in
 * "Locked" expect mu_ to be held.
 */
#include "sshfs/stale_temp_files.h"

#include "core/log.h"
#include "core/own_file.h"
#include "core/store_update_lock.h"

namespace mivo::sshfs {

namespace {

// One line per file: the host, a blank, the path in hex (a remote path may hold any byte but NUL).
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Bytes go through unsigned char so that one above 127 cannot give a negative index; "a b"
  // becomes "612062".
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> Unhex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

StaleTempFiles& StaleTempFiles::Get() {
  static StaleTempFiles registry;
  return registry;
}

void StaleTempFiles::UseFile(const std::string& path) {
  std::lock_guard lock(mu_);
  if (path == path_) return;
  path_ = path;
  // path_ is set before this, since the lock and the load both work on the new path.
  auto file_lock = LockFileLocked();
  LoadLocked();
  SaveLocked();
}

std::optional<StoreUpdateLock> StaleTempFiles::LockFileLocked() const {
  if (path_.empty()) return std::nullopt;
  return std::optional<StoreUpdateLock>(std::in_place, path_);
}

void StaleTempFiles::LoadLocked() {
  if (path_.empty()) return;
  auto text = ReadOwnFile(path_);
  if (!text) {
    Logf("stale remote temporary files: {}", text.error());
    return;
  }
  if (!*text) return;
  std::string_view rest = **text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t blank = line.find(' ');
    // A line without a host or a blank is skipped, as is one with bad hex below; the other lines
    // still load.
    if (blank == std::string_view::npos || blank == 0) continue;
    if (auto file = Unhex(line.substr(blank + 1))) {
      files_[std::string(line.substr(0, blank))].insert(*file);
    }
  }
}

void StaleTempFiles::SaveLocked() {
  if (path_.empty()) return;
  std::string text;
  for (const auto& [host, files] : files_) {
    for (const std::string& file : files) text += host + " " + Hex(file) + "\n";
  }
  if (Error err = ReplaceOwnFile(path_, text)) Logf("stale remote temporary files: {}", err);
}

void StaleTempFiles::Note(const std::string& host, const std::string& path) {
  std::lock_guard lock(mu_);
  auto file_lock = LockFileLocked();
  LoadLocked();
  files_[host].insert(path);
  SaveLocked();
}

std::vector<std::string> StaleTempFiles::Take(const std::string& host) {
  std::lock_guard lock(mu_);
  auto file_lock = LockFileLocked();
  LoadLocked();
  auto it = files_.find(host);
  // Nothing noted for the host means nothing to change, so the file is not rewritten.
  if (it == files_.end()) return {};
  std::vector<std::string> files(it->second.begin(), it->second.end());
  files_.erase(it);
  SaveLocked();
  return files;
}

}  // namespace mivo::sshfs
