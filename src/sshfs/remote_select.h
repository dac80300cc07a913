// Choosing on the host the files a search must read: one command over an exec channel runs the
// host's own grep over the tree (find feeding several greps at once, as many as the host has
// processors, up to 16) and prints the regular files that hold one of some literal strings, in
// either ASCII case. Needs a grep that takes -l -F -i -a and --null, a find that takes -print0 and
// an xargs that takes -0 -r -P; without them, when a file could not be searched, or on any other
// failure, the answer is an error and the caller reads every file itself. A directory find cannot
// read is left out, as a walk over SFTP by the same user cannot list it either. Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "sshfs/connection.h"

namespace mivo::sshfs {

// The shell command that prints the files under the absolute directory `root` holding one of
// `literals` (see ParseSelectedFiles); every word of it quoted. None of the literals may hold a
// NUL byte.
std::string SelectFilesCommand(const std::string& root, const std::vector<std::string>& literals,
                               bool sudo);

// The command's output turned into clean absolute paths, in no particular order; an error when the
// host could not do it or the output is malformed.
[[nodiscard]] std::expected<std::vector<std::string>, Error> ParseSelectedFiles(
    std::string_view output);

// Runs the command on the host and parses its output; an error as well when a literal holds a NUL
// byte or none is given.
[[nodiscard]] std::expected<std::vector<std::string>, Error> SelectFiles(
    const CancelCtx& ctx, Connection& conn, const std::string& root,
    const std::vector<std::string>& literals, bool sudo);

}  // namespace mivo::sshfs
