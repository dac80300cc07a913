/*
 * Keeps a project's entered lines in a text file, one escaped entry per line. HistoryFileFor
 * derives the path, and LoadHistory and SaveHistory undo each other's work through UnescapeEntry
 * and EscapeEntry. Both cut to the newest kMaxHistoryEntries.
 */
#include "tui/input_history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace mivo::tui {
namespace {

// Escaping the backslash as well keeps a typed backslash followed by n apart from a real line
// break.
std::string EscapeEntry(const std::string& entry) {
  std::string out;
  for (char c : entry) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeEntry(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    // A backslash that ends the line has nothing to escape and is kept as it is.
    if (line[i] == '\\' && i + 1 < line.size()) {
      out += line[i + 1] == 'n' ? '\n' : line[i + 1];
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// A file name of letters, digits, '-', '_' and '.' only.
std::string SafeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    out += plain ? c : '_';
  }
  // Prevents an empty or hidden name: ".git" becomes "p.git".
  if (out.empty() || out.front() == '.') out.insert(0, "p");
  return out.substr(0, 64);
}

Error WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A signal before any byte was written is no failure; partial writes go on from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errorf("write: {}", std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string HistoryFileFor(const std::string& state_dir, const std::string& project_dir) {
  std::string base = std::filesystem::path(project_dir).filename().string();
  // Hashes the whole path, so projects with the same last directory name get different files.
  size_t hash = std::hash<std::string>{}(project_dir);
  return fmt::format("{}/mivo/history/{}-{:016x}", state_dir, SafeName(base), hash);
}

std::vector<std::string> LoadHistory(const std::string& path) {
  std::vector<std::string> entries;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Empty lines are skipped, so an empty entry does not survive a save and a load.
    if (!line.empty()) entries.push_back(UnescapeEntry(line));
  }
  if (entries.size() > kMaxHistoryEntries)
    entries.erase(entries.begin(), entries.end() - kMaxHistoryEntries);
  return entries;
}

Error SaveHistory(const std::string& path, const std::vector<std::string>& entries) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("history: create {}: {}", dir.string(), ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  std::string text;
  // With 620 entries this starts at 120 and drops the oldest.
  size_t first = entries.size() > kMaxHistoryEntries ? entries.size() - kMaxHistoryEntries : 0;
  for (size_t i = first; i < entries.size(); ++i) text += EscapeEntry(entries[i]) + "\n";
  // Placed beside the target so that the rename stays within one file system; mkstemp puts the
  // real name into `temp`.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return Errorf("history: create {}: {}", temp, std::strerror(errno));
  Error err = WriteAll(fd, text);
  // Closes even after a failed write, but the first error is the one reported.
  if (close(fd) != 0 && !err) err = Errorf("close: {}", std::strerror(errno));
  if (!err && rename(temp.c_str(), path.c_str()) != 0)
    err = Errorf("rename: {}", std::strerror(errno));
  if (err) {
    unlink(temp.c_str());
    return Errorf("history: save {}: {}", path, err.Text());
  }
  return {};
}

}  // namespace mivo::tui
