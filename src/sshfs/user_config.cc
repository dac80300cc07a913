#include "sshfs/user_config.h"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "core/local_os.h"
#include "core/path.h"
#include "core/strings.h"

namespace mivo::sshfs {

namespace {

constexpr int kMaxIncludeDepth = 16;

// Whitespace-separated words; a double-quoted word may hold blanks.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    std::string word;
    if (s[i] == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) end = s.size();
      word = s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) word += s[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

bool MatchAt(std::string_view p, std::string_view s) {
  // Iterative wildcard match with backtracking to the last "*".
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool MatchHostPattern(std::string_view pattern, std::string_view host) {
  return MatchAt(AsciiLower(pattern), AsciiLower(host));
}

std::expected<UserSSHConfig, Error> UserSSHConfig::Parse(std::string_view text,
                                                         const std::string& ssh_dir) {
  UserSSHConfig config;
  config.blocks_.push_back(Block{});  // lines before the first "Host" apply to every host
  if (Error err = config.ParseInto(text, "", ssh_dir, 0)) return std::unexpected(err);
  return config;
}

Error UserSSHConfig::ParseInto(std::string_view text, const std::string& name,
                               const std::string& ssh_dir, int depth) {
  std::string prefix = name.empty() ? "" : name + " ";
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    size_t key_end = 0;
    while (key_end < line.size() && !std::isspace(static_cast<unsigned char>(line[key_end])) &&
           line[key_end] != '=') {
      ++key_end;
    }
    std::string key = AsciiLower(line.substr(0, key_end));
    std::string_view rest = TrimSpace(line.substr(key_end));
    if (!rest.empty() && rest.front() == '=') rest = TrimSpace(rest.substr(1));
    if (std::count(rest.begin(), rest.end(), '"') % 2 != 0) {
      return Errorf("{}line {}: unterminated quote", prefix, line_no);
    }
    if (rest.empty()) {
      return Errorf("{}line {}: no value for {}", prefix, line_no, line.substr(0, key_end));
    }
    if (key == "host") {
      Block block;
      block.patterns = Words(rest);
      blocks_.push_back(std::move(block));
    } else if (key == "match") {
      Block block;
      std::vector<std::string> words = Words(rest);
      block.never = !(words.size() == 1 && AsciiLower(words[0]) == "all");
      blocks_.push_back(std::move(block));
    } else if (key == "include") {
      if (depth >= kMaxIncludeDepth)
        return Errorf("{}line {}: includes nested too deep", prefix, line_no);
      Block current = blocks_.back();
      current.entries.clear();
      size_t before = blocks_.size();
      for (const std::string& word : Words(rest)) {
        std::string pattern = word;
        if (pattern.starts_with("~/") && !ssh_dir.empty()) {
          pattern = PathJoin({PathDir(ssh_dir), pattern.substr(2)});
        } else if (!PathIsAbs(pattern) && !ssh_dir.empty()) {
          pattern = PathJoin({ssh_dir, pattern});
        }
        glob_t g{};
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
          for (size_t i = 0; i < g.gl_pathc; ++i) {
            std::string file = g.gl_pathv[i];
            std::ifstream in(file, std::ios::binary);
            if (!in) continue;  // an unreadable include is skipped, as ssh does
            std::ostringstream content;
            content << in.rdbuf();
            if (Error err = ParseInto(content.str(), file, ssh_dir, depth + 1)) {
              ::globfree(&g);
              return err;
            }
          }
        }
        ::globfree(&g);
      }
      // Lines after the include still belong to the block that contained it.
      if (blocks_.size() != before) blocks_.push_back(std::move(current));
    } else {
      blocks_.back().entries.emplace_back(key, Unquote(rest));
    }
  }
  return {};
}

bool UserSSHConfig::Applies(const Block& block, std::string_view alias) const {
  if (block.never) return false;
  if (block.patterns.empty()) return true;
  bool matched = false;
  for (const std::string& p : block.patterns) {
    if (!p.empty() && p.front() == '!') {
      if (MatchHostPattern(std::string_view(p).substr(1), alias)) return false;
    } else if (MatchHostPattern(p, alias)) {
      matched = true;
    }
  }
  return matched;
}

std::string UserSSHConfig::Get(std::string_view alias, std::string_view key) const {
  std::string want = AsciiLower(key);
  for (const Block& block : blocks_) {
    if (!Applies(block, alias)) continue;
    for (const auto& [k, v] : block.entries) {
      if (k == want) return v;
    }
  }
  return "";
}

std::vector<std::string> UserSSHConfig::GetAll(std::string_view alias, std::string_view key) const {
  std::string want = AsciiLower(key);
  std::vector<std::string> values;
  for (const Block& block : blocks_) {
    if (!Applies(block, alias)) continue;
    for (const auto& [k, v] : block.entries) {
      if (k == want) values.push_back(v);
    }
  }
  return values;
}

std::expected<std::optional<UserSSHConfig>, Error> loadUserSSHConfig(const std::string& path) {
  LocalOS local;
  auto data = local.ReadFile(path);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::nullopt;
    return std::unexpected(data.error());
  }
  auto parsed = UserSSHConfig::Parse(*data, PathDir(path));
  if (!parsed) return std::unexpected(Errorf("parse {}: {}", path, parsed.error()));
  return std::optional<UserSSHConfig>(std::move(*parsed));
}

}  // namespace mivo::sshfs
