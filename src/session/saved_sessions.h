// Saved sessions: where they live, reading one back, and the list of a project's sessions.
// The file format is SessionLog's (session_log.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/message.h"
#include "core/unique_fd.h"
#include "session/session_log.h"
#include "settings/settings.h"

namespace mivo::session {

// <state dir>/mivo/sessions: $XDG_STATE_HOME/mivo/sessions, or ~/.local/state/mivo/sessions
// when that is unset or not an absolute path.
std::string SessionsDir(const settings::Paths& paths);

// A session read back: the conversation as it stood when it was last saved.
struct SavedSession {
  std::string id;  // the id it is saved under: its file's name
  std::string path;
  SessionHeader header;
  std::vector<Message> history;
  SessionState state;  // as the last state record left it
  // Damaged lines that were skipped, one sentence each.
  std::vector<std::string> warnings;
  // The file open and locked, when the reader took it first (LockSessionFile); none from
  // ReadSession itself.
  UniqueFd held;
};

// Reads the file at `path`. Damaged lines (a torn last line, a bad line in the middle) are
// skipped with a warning and the rest is kept; a file that cannot be read or holds no session
// at all is an error.
[[nodiscard]] std::expected<SavedSession, Error> ReadSession(const std::string& path);

// The path of the saved session `id` in `dir`; an error naming the id when there is none (ids
// are checked before they become part of a path).
[[nodiscard]] std::expected<std::string, Error> FindSessionPath(const std::string& dir,
                                                                const std::string& id);

// The saved session `id` in `dir`, read (FindSessionPath, ReadSession).
[[nodiscard]] std::expected<SavedSession, Error> FindSession(const std::string& dir,
                                                             const std::string& id);

// The saved session `id` in `dir`, locked before it is read so that nothing is appended between
// the reading and the lock (LockSessionFile): an error when another instance uses it.
[[nodiscard]] std::expected<SavedSession, Error> FindAndLockSession(const std::string& dir,
                                                                    const std::string& id);

struct SessionSummary {
  std::string id;
  std::string path;
  std::chrono::system_clock::time_point modified;
  std::string first_request;  // the first user message, as saved
  int64_t size = 0;           // bytes of the file
};

// The sessions of `project` saved in `dir`, the latest first.
std::vector<SessionSummary> ListSessions(const std::string& dir, const std::string& project);

// One line of a listing: "2026-12-16 19:40  12.3 KiB  fix the login test ...", in local time.
std::string FormatSessionSummary(const SessionSummary& s, size_t width);

}  // namespace mivo::session
