// Remote command lines: quoting a program and its arguments for the remote login shell, and finding
// the SFTP server program for superuser mode.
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
std::string shellQuote(std::string_view word);

// "sh -c '<quoted line>'" where the line is the quoted program and arguments, prefixed with "sudo "
// in superuser mode. The remote shell hands sh exactly one word per argument.
std::string buildRemoteCommand(const std::string& name, const std::vector<std::string>& args,
                               bool sudo);

// Where the SFTP server program usually lives, tried in this order.
extern const std::array<const char*, 6> kSftpServerCandidates;

// Runs one remote command line; its output on exit status 0, an error otherwise.
using RemoteRunner = std::function<std::expected<std::string, Error>(const std::string& line)>;

// The absolute path of the remote SFTP server program: the first candidate that exists, else what
// the superuser's "which" or "type" prints, accepted only when it is an absolute path.
std::expected<std::string, Error> detectSftpServerPath(const RemoteRunner& run);

}  // namespace mivo::sshfs
