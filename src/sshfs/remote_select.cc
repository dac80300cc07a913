#include "sshfs/remote_select.h"

#include "core/path.h"
#include "sshfs/remote_command.h"

namespace mivo::sshfs {

namespace {

// More output than this (names of many millions of files) is not taken: the files are read.
constexpr size_t kMaxSelectionBytes = size_t{256} << 20;

// What the output begins with when the host has the tools.
constexpr std::string_view kUsable{"files\0", 6};

// Each grep gets the literals, then "--" and the files xargs appends; grep's own status 1 (no
// file matched) is success, 2 (a file could not be read, or grep failed) makes xargs fail. The
// greps share one pipe: --line-buffered writes each name with its NUL at once, and a write of a
// path (shorter than PATH_MAX) is never interleaved with another's.
constexpr const char* kGrepScript =
    "LC_ALL=C grep -lFia --null --line-buffered \"$@\"; [ $? -le 1 ]";

// The probes: the tools take the options used, and the output is what GNU's tools print.
constexpr const char* kProbes =
    "[ \"$(printf 'x\\n' | grep -lFia --null --line-buffered -e X -- - 2>/dev/null | tr '\\0' "
    "'|')\" = "
    "'(standard input)|' ] && "
    "[ \"$(find / -prune -print0 2>/dev/null | tr '\\0' '|')\" = '/|' ] && "
    "[ \"$(printf 'a\\0' | xargs -0 -r -P 2 -n 1 echo 2>/dev/null)\" = a ]";

// How many greps run at once: the host's processors, 4 when it does not say, at most 16.
constexpr const char* kParallelism =
    "n=$(getconf _NPROCESSORS_ONLN 2>/dev/null); "
    "case $n in ''|*[!0-9]*) n=4 ;; esac; "
    "[ \"$n\" -gt 16 ] && n=16; [ \"$n\" -lt 1 ] && n=1; ";

}  // namespace

std::string SelectFilesCommand(const std::string& root, const std::vector<std::string>& literals,
                               bool sudo) {
  // -H: a root that is a symbolic link is followed, nothing below it is; only regular files are
  // searched, so no grep waits on a named pipe or a device.
  std::string find = BuildRemoteCommand("find", {"-H", root, "-type", "f", "-print0"}, sudo);
  // The processor count is the one word left unquoted: the shell's own variable.
  std::string xargs = BuildRemoteCommand("xargs", {"-0", "-r", "-n", "512", "-P"}, sudo) +
                      " \"$n\" sh -c " + ShellQuote(kGrepScript) + " sh";
  for (const std::string& literal : literals) xargs += " -e " + ShellQuote(literal);
  xargs += " --";
  return "LC_ALL=C; export LC_ALL; if " + std::string(kProbes) + " && [ -d " + ShellQuote(root) +
         " ]; then " + kParallelism + "printf 'files\\0'; " + find + " 2>/dev/null | " + xargs +
         " 2>/dev/null; printf '\\0%s' \"$?\"; else printf unusable; fi";
}

std::expected<std::vector<std::string>, Error> ParseSelectedFiles(std::string_view output) {
  if (!output.starts_with(kUsable)) {
    return std::unexpected(Error::New("grep: the host's grep, find or xargs cannot be used"));
  }
  output.remove_prefix(kUsable.size());
  size_t last = output.rfind('\0');
  if (last == std::string_view::npos) return std::unexpected(Error::New("grep: unexpected output"));
  std::string_view status = output.substr(last + 1);
  if (status != "0") {
    return std::unexpected(Errorf("grep: the host's search failed with status {}", status));
  }
  std::string_view names = output.substr(0, last);
  std::vector<std::string> files;
  while (!names.empty()) {
    size_t end = names.find('\0');
    if (end == 0 || end == std::string_view::npos || names[0] != '/') {
      return std::unexpected(Error::New("grep: unexpected output"));
    }
    files.push_back(PathClean(std::string(names.substr(0, end))));
    names.remove_prefix(end + 1);
  }
  return files;
}

std::expected<std::vector<std::string>, Error> SelectFiles(const CancelCtx& ctx, Connection& conn,
                                                           const std::string& root,
                                                           const std::vector<std::string>& literals,
                                                           bool sudo) {
  if (literals.empty() || !PathIsAbs(root)) {
    return std::unexpected(Error::New("grep: nothing to select files by"));
  }
  for (const std::string& literal : literals) {
    if (literal.find('\0') != std::string::npos) {
      return std::unexpected(Error::New("grep: a literal holds a NUL byte"));
    }
  }
  RunResult r =
      conn.Exec(ctx, SelectFilesCommand(PathClean(root), literals, sudo), kMaxSelectionBytes);
  if (r.err) return std::unexpected(r.err);
  return ParseSelectedFiles(r.output);
}

}  // namespace mivo::sshfs
