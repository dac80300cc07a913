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
  // Makes the nth WriteFile from now on (1 is the next one) fail with `err`, whatever its path;
  // the writes before it go through. For enumerating every write of an operation: count the
  // writes of a clean run with Writes(), then fail each in turn.
  void FailNthWrite(int n, Error err) {
    std::lock_guard lock(mu_);
    writes_until_fault_ = n;
    nth_write_error_ = std::move(err);
  }
  // WriteFile calls so far, failed ones included.
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  std::expected<std::vector<DirEntry>, Error> ReadDir(const std::string& path) override {
    if (Error e = Find(read_dir_, path)) return std::unexpected(e);
    return ForwardingFS::ReadDir(path);
  }
  std::expected<std::string, Error> ReadFile(const std::string& path) override {
    if (Error e = Find(read_file_, path)) return std::unexpected(e);
    return ForwardingFS::ReadFile(path);
  }
  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override {
    if (Error e = CountWrite()) return e;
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
  Error CountWrite() {
    std::lock_guard lock(mu_);
    ++writes_;
    if (writes_until_fault_ > 0 && --writes_until_fault_ == 0) return nth_write_error_;
    return Error();
  }
  std::mutex mu_;
  std::map<std::string, Error> read_dir_, read_file_, write_file_;
  int writes_ = 0;
  int writes_until_fault_ = 0;
  Error nth_write_error_;
};

}  // namespace mivo::testing
