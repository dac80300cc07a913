#include "sshfs/remote_find.h"

#include <charconv>

#include "core/fs.h"
#include "core/path.h"
#include "sshfs/remote_command.h"

namespace mivo::sshfs {

namespace {

// One record per entry, each ended by a NUL, so that any name can be told apart: type letter,
// permission bits in octal, size, owner and group ids, access and modification times in seconds
// since the epoch (with a fraction), and the path below the root ("" for the root itself).
constexpr const char* kRecordFormat = "%y %m %s %U %G %A@ %T@ %P\\0";

// A larger tree (millions of entries) is listed directory by directory.
constexpr size_t kMaxListingBytes = size_t{512} << 20;

uint32_t TypeFromLetter(char c) {
  switch (c) {
    case 'f':
      return kModeRegular;
    case 'd':
      return kModeDir;
    case 'l':
      return kModeSymlink;
    case 'p':
      return 0010000;
    case 's':
      return 0140000;
    case 'c':
      return 0020000;
    case 'b':
      return 0060000;
    default:
      return 0;
  }
}

// Reads one blank-ended field of `rec` from `pos`.
bool Field(std::string_view rec, size_t& pos, std::string_view& out) {
  size_t end = rec.find(' ', pos);
  if (end == std::string_view::npos) return false;
  out = rec.substr(pos, end - pos);
  pos = end + 1;
  return !out.empty();
}

template <typename T>
bool Number(std::string_view text, T& out, int base = 10) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Seconds since the epoch, the fraction dropped (as SFTP gives times).
bool Seconds(std::string_view text, uint32_t& out) {
  size_t dot = text.find('.');
  return Number(text.substr(0, dot), out);
}

}  // namespace

std::string FindTreeCommand(const std::string& root, bool sudo) {
  // -H: a root that is a symbolic link is followed, nothing below it is.
  return "LC_ALL=C " + BuildRemoteCommand("find", {"-H", root, "-printf", kRecordFormat}, sudo) +
         " 2>/dev/null";
}

std::expected<FoundTree, Error> ParseFoundTree(const std::string& root, std::string_view output) {
  auto bad = [] { return std::unexpected(Error::New("find: unexpected output")); };
  FoundTree tree;
  bool have_root = false;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\0', start);
    if (end == std::string_view::npos) return bad();
    std::string_view rec = output.substr(start, end - start);
    start = end + 1;
    size_t pos = 0;
    std::string_view type, mode, size, uid, gid, atime, mtime;
    if (!Field(rec, pos, type) || !Field(rec, pos, mode) || !Field(rec, pos, size) ||
        !Field(rec, pos, uid) || !Field(rec, pos, gid) || !Field(rec, pos, atime) ||
        !Field(rec, pos, mtime) || type.size() != 1) {
      return bad();
    }
    sftp::Attrs a;
    uint32_t perm = 0;
    if (!Number(mode, perm, 8) || !Number(size, a.size) || !Number(uid, a.uid) ||
        !Number(gid, a.gid) || !Seconds(atime, a.atime) || !Seconds(mtime, a.mtime)) {
      return bad();
    }
    a.permissions = TypeFromLetter(type[0]) | (perm & 07777);
    a.flags = sftp::kAttrSize | sftp::kAttrUidGid | sftp::kAttrPermissions | sftp::kAttrTimes;
    std::string_view rel = rec.substr(pos);
    if (rel.empty()) {
      tree.root = a;
      have_root = true;
      if ((a.permissions & kModeTypeMask) == kModeDir) tree.dirs[root];
      continue;
    }
    std::string path = PathJoin({root, std::string(rel)});
    if ((a.permissions & kModeTypeMask) == kModeDir) tree.dirs[path];
    auto parent = tree.dirs.find(PathDir(path));
    if (parent == tree.dirs.end()) return bad();  // find prints a directory before its entries
    parent->second.push_back({PathBase(path), a, 0});
  }
  if (!have_root) return bad();
  return tree;
}

std::expected<FoundTree, Error> FindTree(Connection& conn, const std::string& root, bool sudo,
                                         const CancelCtx& ctx) {
  RunResult r = conn.Exec(ctx, FindTreeCommand(root, sudo), kMaxListingBytes);
  if (r.err) return std::unexpected(r.err);
  return ParseFoundTree(root, r.output);
}

}  // namespace mivo::sshfs
