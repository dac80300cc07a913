#include "sshfs/remote_command.h"

#include <cctype>

#include "core/strings.h"

namespace mivo::sshfs {

const std::array<const char*, 6> kSftpServerCandidates = {
    "/usr/lib/openssh/sftp-server",
    "/usr/libexec/openssh/sftp-server",
    "/usr/libexec/openbsd-sftp-server",
    "/usr/sbin/sftp-server",
    "/usr/bin/sftp-server",
    "/usr/lib/ssh/sftp-server",
};

std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string BuildRemoteCommand(const std::string& name, const std::vector<std::string>& args,
                               bool sudo) {
  std::string line = ShellQuote(name);
  for (const std::string& a : args) {
    line += ' ';
    line += ShellQuote(a);
  }
  // -n: fail at once instead of asking for a password nobody can type; --: a program name that
  // begins with "-" is no option of sudo.
  if (sudo) line = "sudo -n -- " + line;
  return line;
}

std::string RemoteScript(std::string_view code) {
  // One compound command, so the shell has read all of it before the watcher reads the rest of
  // the channel's input. In the watcher $$ is the shell, or the program that replaced it.
  std::string script =
      "{\n"
      "exec 3<&0 </dev/null\n"
      "(trap '' TERM\n"
      " while read -r _; do :; done\n"
      " kill -0 $$ 2>/dev/null || exit 0\n"
      " kill -s TERM 0\n"
      " sleep 2\n"
      " kill -s KILL 0) <&3 >/dev/null 2>&1 &\n"
      "exec 3<&-\n";
  script += code;
  script += "\n}\n";
  return script;
}

namespace {

bool IsPlainAbsolutePath(const std::string& s) {
  if (s.empty() || s.front() != '/') return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '_' &&
        c != '+' && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<std::string, Error> DetectSftpServerPath(const RemoteRunner& run) {
  for (const char* candidate : kSftpServerCandidates) {
    std::string line = "test -f " + std::string(candidate) + " && echo " + candidate;
    if (run(line)) return std::string(candidate);
  }
  for (const char* probe : {"sudo which sftp-server", "sudo type sftp-server"}) {
    auto out = run(probe);
    if (!out) continue;
    std::string path(TrimSpace(*out));
    if (IsPlainAbsolutePath(path)) return path;
  }
  return std::unexpected(Error::New("neither sftp-server binary found"));
}

std::string SudoSftpServerLine(const std::string& path) { return "sudo -n " + path; }

}  // namespace mivo::sshfs
