#include "sshfs/remote_command.h"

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

std::string shellQuote(std::string_view word) {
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

std::string buildRemoteCommand(const std::string& name, const std::vector<std::string>& args,
                               bool sudo) {
  std::string line = shellQuote(name);
  for (const std::string& a : args) {
    line += ' ';
    line += shellQuote(a);
  }
  if (sudo) line = "sudo " + line;
  return "sh -c " + shellQuote(line);
}

namespace {

// A single absolute path, no line breaks: anything else ("sftp-server is /usr/...") is refused.
bool IsPlainAbsolutePath(const std::string& s) {
  return !s.empty() && s.front() == '/' && s.find('\n') == std::string::npos &&
         s.find('\r') == std::string::npos;
}

}  // namespace

std::expected<std::string, Error> detectSftpServerPath(const RemoteRunner& run) {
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

}  // namespace mivo::sshfs
