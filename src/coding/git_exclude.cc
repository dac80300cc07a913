/*
 * Adds the program's own file names to the exclude file of the surrounding git repository.
 * ExcludeProgramFiles locates the git directory by walking up from the start directory, opens the
 * file, reads it whole and appends just the lines that are missing, so a repeated run changes
 * nothing. The file system is read directly, without running git.
 */
#include "coding/git_exclude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <set>

#include "core/output_store.h"
#include "core/own_file.h"
#include "core/path.h"
#include "core/program_files.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace mivo::coding {

namespace {

// lstat does not follow a final link, so a link to a directory is not a directory here; IsRegular
// treats links to files the same way.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first line of a small file, trimmed; none when it cannot be read.
std::optional<std::string> FirstLine(const std::string& path) {
  // O_NOFOLLOW makes a final link fail, and O_NONBLOCK keeps the open from hanging on a FIFO put
  // in the file's place.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || CheckOwnFile(fd.get(), path)) return std::nullopt;
  char buf[4096];
  // One read is enough for these one-line files; anything past 4096 bytes is ignored. An empty
  // file gives an empty string, not none.
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  return std::string(TrimSpace(text.substr(0, text.find('\n'))));
}

// `path` taken relative to `base` unless it is absolute.
std::string Under(const std::string& base, const std::string& path) {
  return path.starts_with("/") ? PathClean(path) : PathJoin({base, path});
}

// The git directory whose "info/exclude" git reads for the repository holding `start_dir`: the
// common one, which a worktree's own git directory names in its "commondir" file. None outside a
// repository.
std::optional<std::string> ExcludeDir(const std::string& start_dir) {
  // From "/a/b" the search tries "/a/b", "/a" and "/". PathDir stays at "/" or ".", so the test at
  // the end of the body is what stops the loop, after that last directory has been tried.
  for (std::string dir = PathClean(start_dir);; dir = PathDir(dir)) {
    std::string dot_git = PathJoin({dir, ".git"});
    std::optional<std::string> git_dir;
    if (IsDir(dot_git)) {
      git_dir = dot_git;
    } else if (IsRegular(dot_git)) {
      std::optional<std::string> line = FirstLine(dot_git);
      if (line && line->starts_with("gitdir:")) {
        // 7 is the length of "gitdir:". A relative target counts from the directory that holds the
        // ".git" file.
        git_dir = Under(dir, std::string(TrimSpace(std::string_view(*line).substr(7))));
      }
    }
    // What git itself takes for a git directory has a HEAD.
    if (git_dir && IsRegular(PathJoin({*git_dir, "HEAD"}))) {
      // In a worktree's "/r/.git/worktrees/w", a "commondir" of "../.." leads to "/r/.git".
      // Without that file the git directory is itself the common one.
      if (std::optional<std::string> common = FirstLine(PathJoin({*git_dir, "commondir"}))) {
        return Under(*git_dir, *common);
      }
      return git_dir;
    }
    if (dir == "/" || dir == ".") return std::nullopt;
  }
}

// The exclude file in `git_dir`, opened for appending; "info" is created when missing. Neither is
// followed when it is a link.
std::expected<UniqueFd, Error> OpenExcludeFile(const std::string& git_dir) {
  std::string info = PathJoin({git_dir, "info"});
  if (::mkdir(info.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(Errorf("mkdir {}: {}", info, std::strerror(errno)));
  }
  // mkdir reports EEXIST for a file or a link too, so what is there still has to be checked.
  if (!IsDir(info)) {
    return std::unexpected(Errorf("{}: not a directory but a link or a file; left alone", info));
  }
  // Opened for reading as well, since the present lines are compared first; O_APPEND puts each
  // write at the end wherever reading stopped.
  return OpenOwnFile(PathJoin({info, "exclude"}), O_RDWR | O_CREAT | O_APPEND, 0644);
}

std::expected<std::string, Error> ReadAll(int fd, const std::string& path) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return std::unexpected(Errorf("read {}: {}", path, std::strerror(errno)));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::vector<std::string> ProgramFileExcludes() {
  // The trailing slash makes git match a directory only. These strings are also compared with the
  // file's lines, so changing one's spelling adds a new line to files that hold the old one.
  std::vector<std::string> lines = {std::string(kLogFileName), std::string(kIndexFileName),
                                    std::string(kOutputStoreDir) + "/"};
  for (std::string_view suffix : kIndexCompanionSuffixes) {
    lines.push_back(std::string(kIndexFileName) + std::string(suffix));
  }
  return lines;
}

// An empty Error means success, including when there is no repository or no line is missing.
Error ExcludeProgramFiles(const std::string& start_dir) {
  std::optional<std::string> git_dir = ExcludeDir(start_dir);
  if (!git_dir) return {};
  auto file = OpenExcludeFile(*git_dir);
  if (!file) return file.error();
  std::string path = PathJoin({*git_dir, "info", "exclude"});
  auto text = ReadAll(file->get(), path);
  if (!text) return text.error();
  std::set<std::string, std::less<>> present;
  for (size_t at = 0; at < text->size();) {
    // find gives npos for a last line without a newline; min turns that into the end of the text.
    size_t end = std::min(text->find('\n', at), text->size());
    present.emplace(TrimSpace(std::string_view(*text).substr(at, end - at)));
    at = end + 1;
  }
  std::string append;
  for (const std::string& line : ProgramFileExcludes()) {
    if (!present.contains(line)) append += line + "\n";
  }
  if (append.empty()) return {};
  // If the file ends in "foo" without a newline, the added text starts with one; otherwise the
  // comment line would be glued to "foo" and spoil that pattern.
  if (!text->empty() && !text->ends_with("\n")) append.insert(0, "\n");
  // Goes after that leading newline, if there is one. The search finds a character because
  // `append` holds at least one name here.
  append.insert(append.find_first_not_of('\n'), "# mivo's own files\n");
  // write may take only part of the text, so the loop continues from what is done, and an
  // interrupted call is repeated.
  for (size_t done = 0; done < append.size();) {
    ssize_t n = ::write(file->get(), append.data() + done, append.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write {}: {}", path, std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace mivo::coding
