// MemFS: an FS whose files live in memory, for unit tests that need no disk. Paths resolve as on
// the local filesystem, element by element ("a.txt/x" is "not a directory"), with "/" as the
// directory of relative paths; there are no symbolic links. Failures carry the local filesystem's
// texts and sentinels ("open /x: no such file or directory", Is(err, ErrNotExist)). A new file
// gets `perm` as given (no umask); directories get 0755. Run fails: there are no programs.
// Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/fs.h"

namespace mivo::testing {

class MemFS : public FS {
 public:
  MemFS();

  std::expected<std::unique_ptr<ReadStream>, Error> Open(const std::string& path) override;
  std::expected<std::string, Error> ReadFile(const std::string& path) override;
  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override;
  std::expected<std::vector<DirEntry>, Error> ReadDir(const std::string& path) override;
  std::expected<FileInfo, Error> Stat(const std::string& path) override;
  std::expected<FileInfo, Error> Lstat(const std::string& path) override;
  std::expected<std::string, Error> RealPath(const std::string& path) override;
  // Always fails with "in-memory filesystem: running programs is not supported".
  RunResult Run(const CancelCtx& ctx, const std::string& name,
                const std::vector<std::string>& args) override;

  // For setting up and changing a test's files.
  // Makes the directory and any missing parents.
  Error MkdirAll(const std::string& path);
  // Writes a file with mode 0644, making missing parent directories; a failure fails the test.
  void Write(const std::string& path, std::string_view content);
  // Moves a file or directory (with what it holds), replacing a file or an empty directory of
  // the same kind at `to`.
  Error Rename(const std::string& from, const std::string& to);
  // Removes a file or an empty directory.
  Error Remove(const std::string& path);

 private:
  struct Node {
    bool is_dir = false;
    std::string data;
    uint32_t perm = 0;
    std::chrono::system_clock::time_point mod_time;
  };

  using Nodes = std::map<std::string, Node>;  // by absolute clean path

  // The absolute, clean path `path` names, or the errno of the first element that does not lead
  // on: every element but the last must be an existing directory.
  std::expected<std::string, int> Locate(const std::string& path) const;
  // The node at a located path, or null.
  const Node* Find(const std::string& key) const;
  // The entry of the node `path` names, or the error of `op` on it when there is none.
  std::expected<Nodes::const_iterator, Error> Existing(std::string_view op,
                                                       const std::string& path) const;
  std::expected<FileInfo, Error> StatAs(std::string_view op, const std::string& path);
  // The first node under the directory `key` in map order; all of them follow it together.
  Nodes::const_iterator FirstUnder(const std::string& key) const;
  bool HasChildren(const std::string& key) const;

  mutable std::mutex mu_;
  Nodes nodes_;  // guarded by mu_
};

}  // namespace mivo::testing
