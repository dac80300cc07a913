// Remote command text: quoting a program and its arguments for a POSIX shell, the script that runs
// such text on the host so that it can be ended from here, and finding the SFTP server program for
// superuser mode. Pure functions; thread-safe.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mivo::sshfs {

// The word in single quotes, each "'" inside written as '"'"'.
std::string ShellQuote(std::string_view word);

// The program and its arguments as POSIX shell text, each quoted, so that the shell starts the
// program with exactly one word per argument; "sudo -n -- " in front in superuser mode.
std::string BuildRemoteCommand(const std::string& name, const std::vector<std::string>& args,
                               bool sudo);

// The script sent on the standard input of "exec /bin/sh -s" to run `code` (POSIX shell text):
// the code gets /dev/null as standard input, and a watcher keeps the channel's standard input.
// When that input ends (the command was cancelled, or the connection died) while the shell, or the
// program it exec'd, still runs, the watcher sends TERM and, two seconds later, KILL to the whole
// process group of the command. sshd starts every command as the leader of a new session, so the
// group holds everything the command started, but nothing started before or beside it.
std::string RemoteScript(std::string_view code);

// Where the SFTP server program usually lives, tried in this order.
extern const std::array<const char*, 6> kSftpServerCandidates;

// Runs one remote command line; its output on exit status 0, an error otherwise.
using RemoteRunner = std::function<std::expected<std::string, Error>(const std::string& line)>;

// The absolute path of the remote SFTP server program: the first candidate that exists, else what
// the superuser's "which" or "type" prints, accepted only when it is a plain absolute path
// (letters, digits and "/._+-", so that any login shell reads it as one word).
[[nodiscard]] std::expected<std::string, Error> DetectSftpServerPath(const RemoteRunner& run);

// The line that starts the SFTP server under sudo; `path` as DetectSftpServerPath returns it.
std::string SudoSftpServerLine(const std::string& path);

}  // namespace mivo::sshfs
