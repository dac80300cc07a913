/*
 * Keeps a file tree in one ordered map from absolute clean path to node and serves filesystem
 * calls from it under one mutex. Operations lock, turn the path into a key through Locate or
 * Existing, then work on the map. Locate, Find, Existing, FirstUnder and HasChildren expect the
 * lock to be held already, as the mutex is not recursive. Directories hold no list of children:
 * these are found by key prefix, so moving a directory rewrites the keys beneath it.
 */
#include "support/mem_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/local_os.h"
#include "core/path.h"

namespace mivo::testing {

namespace {

constexpr uint32_t kDirPerm = 0755;

// Reads a copy of a file's bytes.
class MemStream : public ReadStream {
 public:
  explicit MemStream(std::string data) : data_(std::move(data)) {}
  std::expected<size_t, Error> Read(char* buf, size_t n) override {
    // offset_ never passes the size, so the subtraction cannot wrap; at the end it gives 0, and
    // Read returns 0.
    size_t got = std::min(n, data_.size() - offset_);
    std::memcpy(buf, data_.data() + offset_, got);
    offset_ += got;
    return got;
  }
  Error Close() override { return {}; }

 private:
  std::string data_;
  size_t offset_ = 0;
};

// "/a/b" for "/a/b/c"; "/" for "/c".
std::string ParentKey(const std::string& key) { return PathDir(key); }

// Whether `key` lies strictly under the directory `dir`.
bool IsUnder(const std::string& key, const std::string& dir) {
  // The root already ends in a slash, so the test below would look for a second one and miss "/a".
  // For other directories that slash check keeps "/ab" from counting as under "/a".
  if (dir == "/") return key != "/";
  return key.size() > dir.size() && key.starts_with(dir) && key[dir.size()] == '/';
}

}  // namespace

MemFS::MemFS() {
  // Path walks start at this entry, so it must exist from the beginning; Remove and Rename refuse
  // to take it away.
  nodes_["/"] =
      Node{.is_dir = true, .perm = kDirPerm, .mod_time = std::chrono::system_clock::now()};
}

// The last element may be missing, which lets WriteFile and Rename name new entries. ".." is
// applied during the walk, not by text: "a/../b" needs /a to be an existing directory before it
// yields "/b".
std::expected<std::string, int> MemFS::Locate(const std::string& path) const {
  if (path.empty()) return std::unexpected(ENOENT);
  std::string current = "/";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty()) continue;
    const Node* node = Find(current);
    // The directory reached so far is checked before the next element is applied, "." and ".."
    // included, so "a.txt/." fails with ENOTDIR.
    if (node == nullptr) return std::unexpected(ENOENT);
    if (!node->is_dir) return std::unexpected(ENOTDIR);
    if (elem == ".") continue;
    current = elem == ".." ? ParentKey(current) : PathJoin({current, elem});
  }
  // "file/" names a directory that is not one.
  if (path.back() == '/') {
    if (const Node* node = Find(current); node != nullptr && !node->is_dir) {
      return std::unexpected(ENOTDIR);
    }
  }
  return current;
}

const MemFS::Node* MemFS::Find(const std::string& key) const {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : &it->second;
}

// The slash in the bound matters: "/a.b" sorts between "/a" and "/a/", since '.' comes before '/',
// and would otherwise interrupt the range. The result may be the end or an entry outside the
// directory, so callers test it with IsUnder.
MemFS::Nodes::const_iterator MemFS::FirstUnder(const std::string& key) const {
  // Everything under a directory shares the prefix "<dir>/", and sorts together from there.
  auto it = nodes_.lower_bound(key == "/" ? key : key + "/");
  // For the root the bound finds the root's own entry, which is not its child.
  if (it != nodes_.end() && it->first == "/") ++it;
  return it;
}

std::expected<MemFS::Nodes::const_iterator, Error> MemFS::Existing(std::string_view op,
                                                                   const std::string& path) const {
  auto key = Locate(path);
  if (!key) return std::unexpected(PathError(op, path, key.error()));
  auto it = nodes_.find(*key);
  if (it == nodes_.end()) return std::unexpected(PathError(op, path, ENOENT));
  return it;
}

bool MemFS::HasChildren(const std::string& key) const {
  auto it = FirstUnder(key);
  return it != nodes_.end() && IsUnder(it->first, key);
}

std::expected<std::unique_ptr<ReadStream>, Error> MemFS::Open(const std::string& path) {
  std::lock_guard lock(mu_);
  auto found = Existing("open", path);
  if (!found) return std::unexpected(found.error());
  const Node& node = (*found)->second;
  // As LocalOS: only a regular file opens.
  if (node.is_dir) return std::unexpected(PathError("read", path, EISDIR));
  return std::make_unique<MemStream>(node.data);
}

std::expected<std::string, Error> MemFS::ReadFile(const std::string& path) {
  std::lock_guard lock(mu_);
  auto found = Existing("open", path);
  if (!found) return std::unexpected(found.error());
  const Node& node = (*found)->second;
  if (node.is_dir) return std::unexpected(PathError("read", path, EISDIR));
  return node.data;
}

Error MemFS::WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  std::lock_guard lock(mu_);
  auto key = Locate(path);
  if (!key) return PathError("open", path, key.error());
  auto now = std::chrono::system_clock::now();
  auto it = nodes_.find(*key);
  if (it == nodes_.end()) {
    // Locate lets a trailing slash through when nothing exists there, but a file cannot be created
    // under such a name.
    if (path.back() == '/') return PathError("open", path, EISDIR);
    nodes_[*key] = Node{.data = std::string(data), .perm = perm & 07777, .mod_time = now};
    return {};
  }
  if (it->second.is_dir) return PathError("open", path, EISDIR);
  // Overwriting keeps the permissions the file already has; `perm` counts only for a new one.
  it->second.data = std::string(data);
  it->second.mod_time = now;
  return {};
}

std::expected<std::vector<DirEntry>, Error> MemFS::ReadDir(const std::string& path) {
  std::lock_guard lock(mu_);
  auto found = Existing("open", path);
  if (!found) return std::unexpected(found.error());
  const auto& [key, node] = **found;
  if (!node.is_dir) return std::unexpected(PathError("open", path, ENOTDIR));
  std::vector<DirEntry> entries;
  for (auto it = FirstUnder(key); it != nodes_.end() && IsUnder(it->first, key); ++it) {
    // The range holds deeper descendants as well: for "/a" both "/a/b" and "/a/b/c" appear, and
    // only the first is an entry.
    if (ParentKey(it->first) != key) continue;
    entries.push_back(
        {PathBase(it->first), it->second.is_dir, it->second.is_dir ? kModeDir : kModeRegular});
  }
  // The map orders "a.b" before "a/x"; entries go by name alone.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// `op` only names the operation in the error text. The name in the result comes from the path as
// given, the rest from the node.
std::expected<FileInfo, Error> MemFS::StatAs(std::string_view op, const std::string& path) {
  std::lock_guard lock(mu_);
  auto found = Existing(op, path);
  if (!found) return std::unexpected(found.error());
  const Node& node = (*found)->second;
  return FileInfo{.name = PathBase(path),
                  .size = node.is_dir ? 0 : static_cast<int64_t>(node.data.size()),
                  .mode = (node.is_dir ? kModeDir : kModeRegular) | node.perm,
                  .mod_time = node.mod_time,
                  .is_dir = node.is_dir};
}

std::expected<FileInfo, Error> MemFS::Stat(const std::string& path) { return StatAs("stat", path); }

std::expected<FileInfo, Error> MemFS::Lstat(const std::string& path) {
  return StatAs("lstat", path);
}

std::expected<std::string, Error> MemFS::RealPath(const std::string& path) {
  std::lock_guard lock(mu_);
  auto found = Existing("realpath", path);
  if (!found) return std::unexpected(found.error());
  return (*found)->first;
}

RunResult MemFS::Run(const CancelCtx&, const std::string&, const std::vector<std::string>&) {
  return {"", Error::New("in-memory filesystem: running programs is not supported")};
}

Error MemFS::MkdirAll(const std::string& path) {
  // The path is cleaned before the tree is consulted, unlike the walk in Locate.
  std::string key = PathClean(PathIsAbs(path) ? path : "/" + path);
  std::lock_guard lock(mu_);
  std::string current;
  // Starts after the leading slash, so "/a/b" visits "/a" and then "/a/b". Directories made before
  // a failing element stay.
  size_t start = 1;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    current = key.substr(0, end);
    start = end + 1;
    if (current.empty()) continue;
    const Node* node = Find(current);
    if (node == nullptr) {
      nodes_[current] =
          Node{.is_dir = true, .perm = kDirPerm, .mod_time = std::chrono::system_clock::now()};
    } else if (!node->is_dir) {
      return PathError("mkdir", path, ENOTDIR);
    }
  }
  return {};
}

// Must not hold the lock, since both calls take it themselves; another thread can therefore act
// between them.
void MemFS::Write(const std::string& path, std::string_view content) {
  Error err = MkdirAll(PathDir(path));
  if (!err) err = WriteFile(path, content, 0644);
  if (err) ADD_FAILURE() << "MemFS::Write: " << err.Text();
}

Error MemFS::Rename(const std::string& from, const std::string& to) {
  auto fail = [&](int e) { return PathError("rename", from + " " + to, e); };
  std::lock_guard lock(mu_);
  auto src = Locate(from);
  if (!src) return fail(src.error());
  auto dst = Locate(to);
  if (!dst) return fail(dst.error());
  const Node* moving = Find(*src);
  if (moving == nullptr) return fail(ENOENT);
  // Comes before the checks on the destination, where a directory with children would fail with
  // ENOTEMPTY against itself.
  if (*src == *dst) return {};
  // A directory cannot move into itself: its new place would lie under the keys being removed.
  if (*src == "/" || IsUnder(*dst, *src)) return fail(EINVAL);
  if (const Node* there = Find(*dst)) {
    if (moving->is_dir && !there->is_dir) return fail(ENOTDIR);
    if (!moving->is_dir && there->is_dir) return fail(EISDIR);
    if (there->is_dir && HasChildren(*dst)) return fail(ENOTEMPTY);
  }
  // Moved nodes are collected apart so that the loop meets only old keys. Moving "/a" to "/b"
  // turns "/a/x" into "/b" plus the rest "/x"; for "/a" itself the rest is empty.
  std::map<std::string, Node> moved;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->first == *src || IsUnder(it->first, *src)) {
      moved[*dst + it->first.substr(src->size())] = std::move(it->second);
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  // Assignment replaces the file or empty directory that may already be at the destination.
  for (auto& [key, node] : moved) nodes_[key] = std::move(node);
  return {};
}

Error MemFS::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  auto found = Existing("remove", path);
  if (!found) return found.error();
  const auto& [key, node] = **found;
  if (key == "/") return PathError("remove", path, EBUSY);
  if (node.is_dir && HasChildren(key)) return PathError("remove", path, ENOTEMPTY);
  nodes_.erase(*found);
  return {};
}

}  // namespace mivo::testing
