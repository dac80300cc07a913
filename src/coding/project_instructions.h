// Project instructions: the AGENTS.md files that every agent's system prompt carries after its
// own text. They are read from the repository root (the nearest directory above the base path that
// holds ".git"; without one, the base path alone) down to the base path, outer first, after the
// user's personal file $XDG_CONFIG_HOME/mivo/AGENTS.md (~/.config/mivo/AGENTS.md). The project's
// files come through the context's filesystem, so over SSH they are the remote host's; the
// personal file is always local. The file in the base path is read only when the file tools' path
// rules allow it (no symbolic link out of the project, nothing ".cursorignore" excludes); one
// above it only when it is no symbolic link, and on the local disk through a LocalOS confined to
// the repository. Files are read again only when their size or
// modification time changed. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/fs.h"
#include "settings/settings.h"

namespace mivo::coding {

// The most text of instruction files one prompt carries, in bytes.
inline constexpr size_t kMaxProjectInstructions = 32 * 1024;

// "\n\n# Project instructions\n..." with every file found, or "" when there is none. Over the cap,
// the files nearest the base path keep their room; what was cut or left out is named in a note.
// The personal file is AGENTS.md in the user's configuration directory (mivo/ under it).
std::string ProjectInstructionsSection(const std::shared_ptr<Context>& ctx,
                                       const settings::Paths& paths);

// The same, with the personal file read through `personal_fs` at `personal_path` ("" for none),
// shown with "~" for `home`; for tests.
std::string ProjectInstructionsSection(const std::shared_ptr<Context>& ctx,
                                       const std::shared_ptr<FS>& personal_fs,
                                       const std::string& personal_path,
                                       const std::string& home = "");

}  // namespace mivo::coding
