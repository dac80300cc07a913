// An FS that forwards to another one (the local filesystem unless given) but fails chosen
// operations on chosen paths, for testing how callers handle unreadable directories, full disks
// and the like, locally or over SSH.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/forwarding_fs.h"
#include "core/local_os.h"

namespace mivo::testing {

class FaultyFS : public ForwardingFS {
 public:
  explicit FaultyFS(std::shared_ptr<FS> target = NewLocalOS()) : ForwardingFS(std::move(target)) {}

  // Makes ReadDir/ReadFile/WriteFile of exactly `path` fail with `err`.
  void FailReadDir(const std::string& path, Error err) { Set(read_dir_, path, err); }
  void FailReadFile(const std::string& path, Error err) { Set(read_file_, path, err); }
  void FailWriteFile(const std::string& path, Error err) { Set(write_file_, path, err); }

  std::expected<std::vector<DirEntry>, Error> ReadDir(const std::string& path) override {
    if (Error e = Find(read_dir_, path)) return std::unexpected(e);
    return ForwardingFS::ReadDir(path);
  }
  std::expected<std::string, Error> ReadFile(const std::string& path) override {
    if (Error e = Find(read_file_, path)) return std::unexpected(e);
    return ForwardingFS::ReadFile(path);
  }
  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override {
    if (Error e = Find(write_file_, path)) return e;
    return ForwardingFS::WriteFile(path, data, perm);
  }
  // Walks and globs go through this filesystem's ReadDir and Stat, so the faults reach them.
  Error WalkDir(const std::string& root, const WalkDirFunc& fn) override {
    return FS::WalkDir(root, fn);
  }
  std::expected<std::vector<std::string>, Error> Glob(const std::string& pattern) override {
    return FS::Glob(pattern);
  }

 private:
  void Set(std::map<std::string, Error>& m, const std::string& path, Error err) {
    std::lock_guard lock(mu_);
    m[path] = std::move(err);
  }
  Error Find(const std::map<std::string, Error>& m, const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = m.find(path);
    return it == m.end() ? Error() : it->second;
  }
  std::mutex mu_;
  std::map<std::string, Error> read_dir_, read_file_, write_file_;
};

}  // namespace mivo::testing
