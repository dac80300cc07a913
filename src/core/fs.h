// FS: the filesystem every tool, workflow step and git command works through, local (LocalOS) or
// remote. Paths use "/" as separator. The pure path operations have default implementations that
// follow the path rules of path.h; WalkDir and Glob have defaults built on ReadDir and Stat.
// Implementations must be safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace mivo {

// The platform's conditions, recognised with Is() through wrapping.
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"
extern const Error ErrBadPattern;  // "syntax error in pattern"
// Returned by a WalkDir callback: skip this directory / stop the whole walk.
extern const Error SkipDir;
extern const Error SkipAll;

// File type bits, as in st_mode.
constexpr uint32_t kModeTypeMask = 0170000;
constexpr uint32_t kModeDir = 0040000;
constexpr uint32_t kModeSymlink = 0120000;
constexpr uint32_t kModeRegular = 0100000;

struct FileInfo {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;  // type and permission bits
  std::chrono::system_clock::time_point mod_time;
  bool is_dir = false;
};

// A file FS::FilesHolding chose: its clean absolute path and, where the filesystem asked for
// them, its attributes.
struct HeldFile {
  std::string path;
  std::optional<FileInfo> info;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  uint32_t type = 0;  // file type bits
  // What Lstat would say of the entry, where the listing gave it at no cost (a remote host's
  // listings carry every entry's attributes); absent otherwise.
  std::optional<FileInfo> listed;
};

// A readable stream; the opener closes it.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Up to n bytes; 0 at the end.
  [[nodiscard]] virtual std::expected<size_t, Error> Read(char* buf, size_t n) = 0;
  virtual Error Close() = 0;
};

// Output of a process, with the error of its start or exit (absent on exit status 0).
struct RunResult {
  std::string output;
  Error err;
};

// Called for each path of a walk; `entry` is null when the root itself could not be read.
using WalkDirFunc =
    std::function<Error(const std::string& path, const DirEntry* entry, const Error& err)>;

// Where a filesystem keeps its files.
enum class FSKind {
  kLocal,   // this machine
  kRemote,  // a host reached over the network
  kOther,   // neither, such as a test's files in memory
};

// The far end of a remote filesystem; a field is empty when it is not known.
struct RemoteEndpoint {
  std::string label;           // the destination as the user named it
  std::string connected_addr;  // the server's "address:port"
  std::string dir;             // the directory worked in on the host
  Error lost;                  // why the host cannot be reached any more; empty while connected
};

class FS {
 public:
  virtual ~FS() = default;

  [[nodiscard]] virtual std::expected<std::unique_ptr<ReadStream>, Error> Open(
      const std::string& path) = 0;
  [[nodiscard]] virtual std::expected<std::string, Error> ReadFile(const std::string& path) = 0;
  // Creates or truncates the file; `perm` applies when it is created.
  virtual Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) = 0;
  // Sorted by name.
  [[nodiscard]] virtual std::expected<std::vector<DirEntry>, Error> ReadDir(
      const std::string& path) = 0;
  // Follows symbolic links.
  [[nodiscard]] virtual std::expected<FileInfo, Error> Stat(const std::string& path) = 0;
  // Does not follow a final symbolic link.
  [[nodiscard]] virtual std::expected<FileInfo, Error> Lstat(const std::string& path) = 0;
  // The absolute path of an existing file with every symbolic link resolved.
  [[nodiscard]] virtual std::expected<std::string, Error> RealPath(const std::string& path) = 0;
  // The target a symbolic link holds, as written, whether or not it exists. By default the
  // filesystem has no links: "readlink <path>: invalid argument".
  [[nodiscard]] virtual std::expected<std::string, Error> ReadLink(const std::string& path);
  // Starts `name` with `args` without a shell and returns its interleaved stdout and stderr.
  virtual RunResult Run(const CancelCtx& ctx, const std::string& name,
                        const std::vector<std::string>& args) = 0;

  // Depth-first, lexical order; the callback may return SkipDir or SkipAll.
  virtual Error WalkDir(const std::string& root, const WalkDirFunc& fn);
  // Existing paths matching `pattern` element by element, in lexical order.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, Error> Glob(
      const std::string& pattern);
  // Where the filesystem can search file contents faster than they can be read through it (a
  // remote host's own grep): the regular files under the absolute directory `root` that hold at
  // least one of `literals` in either ASCII case, as clean absolute paths (with what Lstat says of
  // them where that costs little), in the order a walk meets them (PathWalksBefore). The root is
  // followed when it is a symbolic link, nothing below it is. Every readable file holding a literal
  // is listed; a file may be listed that holds none. Nothing when the filesystem cannot tell (the
  // default) or the search failed: the caller reads every file.
  [[nodiscard]] virtual std::optional<std::vector<HeldFile>> FilesHolding(
      const CancelCtx& ctx, const std::string& root, const std::vector<std::string>& literals) {
    (void)ctx, (void)root, (void)literals;
    return std::nullopt;
  }

  virtual std::string Join(const std::vector<std::string>& elems) const;
  virtual std::string Clean(const std::string& path) const;
  virtual bool IsAbs(const std::string& path) const;
  [[nodiscard]] virtual std::expected<std::string, Error> Rel(const std::string& base,
                                                              const std::string& target) const;
  virtual std::string Dir(const std::string& path) const;
  virtual std::string Base(const std::string& path) const;
  virtual std::string ToSlash(const std::string& path) const { return path; }
  [[nodiscard]] virtual std::expected<bool, Error> Match(const std::string& pattern,
                                                         const std::string& name) const;

  // Where the files are; decides how the filesystem is switched and described to the model.
  virtual FSKind Kind() const { return FSKind::kOther; }
  // The far end of a remote filesystem; empty for any other kind.
  virtual RemoteEndpoint Remote() const { return {}; }
  // Ends what the filesystem holds open (a remote session); later calls fail. A second call does
  // nothing. Nothing to do by default.
  virtual Error Close() { return {}; }
};

}  // namespace mivo
