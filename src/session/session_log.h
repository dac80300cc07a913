// SessionLog: one conversation saved as it goes, so that it can be resumed later.
//
// Each session is one file, "<session id>.jsonl" in the sessions directory, written append-only
// as JSON lines, one record each:
//   {"type":"session", "version":1, "session_id", "project", "model", "backend", "started"}
//   {"type":"message", "message":{...}}    a message joined the history
//   {"type":"replace", "messages":[...]}   the history was replaced as a whole: compaction, a
//                                          request whose turns were dropped, or a catch-up after
//                                          a failed write
//   {"type":"state", "plan_mode", "plan"}  plan mode and the plan changed; the last one counts
// The file (mode 0600, its directory 0700) is created with the first message, so a run without
// a request leaves nothing behind. While a log has it open it holds the file's lock
// (session_lock.h): a second instance cannot resume it. Saving never stops the conversation: a
// failed write is reported once and the log catches up with the next write that succeeds.
// Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/message.h"
#include "core/mutex.h"
#include "core/unique_fd.h"

namespace mivo::session {

struct SessionHeader {
  std::string session_id;
  std::string project;  // the directory mivo was started in
  std::string model;
  std::string backend;  // "ollama", "openai-responses" or "openai-chat-completions"
  std::string started;  // UTC, "2026-12-16T19:08:37Z"
};

// What a resumed session restores beside its conversation.
struct SessionState {
  bool plan_mode = false;
  std::string plan;  // the plan written in plan mode, if any

  bool operator==(const SessionState&) const = default;
};

class SessionLog {
 public:
  // A new session saved in `dir`.
  SessionLog(const std::string& dir, SessionHeader header);
  // Goes on with the file at `path`, whose conversation so far is `history`. `held` is the file
  // open for appending and locked (LockSessionFile), taken before it was read; without it the
  // file is opened and locked with the first write.
  static std::shared_ptr<SessionLog> Continue(std::string path, std::vector<Message> history,
                                              UniqueFd held = UniqueFd());
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Brings the file up to `history` and writes it out: the messages that joined since the last
  // call are appended, any other change is saved as a replace record. The error is the warning
  // to show when saving has just started to fail; later failures stay quiet until a write
  // succeeds again.
  Error Record(const std::vector<Message>& history) EXCLUDES(mu_);
  // Record, then forces the file to the disk (fsync).
  Error Sync(const std::vector<Message>& history) EXCLUDES(mu_);
  // Saves `state` as a state record when it differs from the one saved last; before the file
  // exists it is kept for the first write. Errors as Record's.
  Error RecordState(const SessionState& state) EXCLUDES(mu_);

  const std::string& Path() const { return path_; }

 private:
  SessionLog(std::string path, std::vector<Message> saved, bool torn, UniqueFd held);
  Error Write(const std::vector<Message>& history, bool sync) EXCLUDES(mu_);
  Error OpenFile() REQUIRES(mu_);
  // `wrote`: the failure came after bytes may have reached the file.
  Error Fail(const Error& err, bool wrote) REQUIRES(mu_);

  const std::string dir_;
  const std::string path_;
  mutable Mutex mu_;
  SessionHeader header_ GUARDED_BY(mu_);
  bool header_written_ GUARDED_BY(mu_);
  int fd_ GUARDED_BY(mu_) = -1;
  // The history as the file holds it.
  std::vector<Message> saved_ GUARDED_BY(mu_);
  // The file may end inside a line: the next write begins a new one.
  bool torn_ GUARDED_BY(mu_) = false;
  // A write failed: the next one saves the whole history.
  bool behind_ GUARDED_BY(mu_) = false;
  // The state as the file holds it (none written yet), and one waiting for the file to exist.
  std::optional<SessionState> saved_state_ GUARDED_BY(mu_);
  std::optional<SessionState> pending_state_ GUARDED_BY(mu_);
};

}  // namespace mivo::session
