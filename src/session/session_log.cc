/*
 * Appends one conversation to a file of JSON lines. Record and Sync go through Write, which
 * compares the given history with saved_ and appends either the new messages or one replace
 * record; RecordState writes state records by itself. OpenFile opens and locks the file when it is
 * first needed, and Fail sets the flags that make the next write repair a failed one. saved_,
 * saved_state_ and header_written_ change only after a write has succeeded.
 */
#include "session/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/json_text.h"
#include "core/log.h"
#include "core/own_file.h"
#include "core/path.h"
#include "session/session_lock.h"

namespace mivo::session {

namespace {

Error SystemError(const std::string& what) { return Errorf("{}: {}", what, std::strerror(errno)); }

std::string Line(const nlohmann::ordered_json& record) { return ToJSON(record) + "\n"; }

std::string HeaderLine(const SessionHeader& h) {
  return Line({{"type", "session"},
               {"version", 1},
               {"session_id", h.session_id},
               {"project", h.project},
               {"model", h.model},
               {"backend", h.backend},
               {"started", h.started}});
}

std::string MessageLine(const Message& m) { return Line({{"type", "message"}, {"message", m}}); }

std::string StateLine(const SessionState& state) {
  return Line({{"type", "state"}, {"plan_mode", state.plan_mode}, {"plan", state.plan}});
}

std::string ReplaceLine(const std::vector<Message>& history) {
  return Line({{"type", "replace"}, {"messages", history}});
}

bool IsPrefix(const std::vector<Message>& prefix, const std::vector<Message>& of) {
  if (prefix.size() > of.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!(prefix[i] == of[i])) return false;
  }
  return true;
}

Error WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  // write may take fewer bytes than offered: if 60 of 100 are taken, the next round offers the 40
  // from offset 60.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

SessionLog::SessionLog(const std::string& dir, SessionHeader header)
    : dir_(dir),
      path_(PathJoin({dir, header.session_id + ".jsonl"})),
      header_(std::move(header)),
      header_written_(false) {}

// dir_ is declared before path_, so PathDir reads `path` before it is moved from; swapping the two
// members would break this.
SessionLog::SessionLog(std::string path, std::vector<Message> saved, bool torn, UniqueFd held)
    : dir_(PathDir(path)),
      path_(std::move(path)),
      header_written_(true),
      fd_(held.Release()),
      saved_(std::move(saved)),
      torn_(torn) {}

std::shared_ptr<SessionLog> SessionLog::Continue(std::string path, std::vector<Message> history,
                                                 UniqueFd held) {
  // A file cut off inside its last line gets the next record on a line of its own.
  bool torn = false;
  // `held` is open for writing only, so the last byte is read through a second descriptor. Closing
  // that one does not release the flock, which belongs to the other open file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char last = '\n';
    // On an empty file the seek fails, and the file counts as not torn.
    if (::lseek(fd, -1, SEEK_END) >= 0 && ::read(fd, &last, 1) == 1) torn = last != '\n';
    ::close(fd);
  }
  return std::shared_ptr<SessionLog>(
      new SessionLog(std::move(path), std::move(history), torn, std::move(held)));
}

SessionLog::~SessionLog() {
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

Error SessionLog::Record(const std::vector<Message>& history) { return Write(history, false); }

Error SessionLog::Sync(const std::vector<Message>& history) { return Write(history, true); }

Error SessionLog::RecordState(const SessionState& state) {
  MutexLock lock(mu_);
  // After Continue saved_state_ is empty, so the first state passed in is written even if the file
  // already ends with an equal one.
  if (saved_state_ == state) return {};
  if (!header_written_) {
    // The file is made with the first message: a session without one leaves nothing behind.
    pending_state_ = state;
    return {};
  }
  std::string bytes = (torn_ ? "\n" : "") + StateLine(state);
  if (Error err = OpenFile()) return Fail(err, false);
  // A failure leaves saved_state_ as it was, so passing the same state again writes it instead of
  // taking it for saved.
  if (Error err = WriteAll(fd_, bytes)) return Fail(err, true);
  saved_state_ = state;
  torn_ = false;
  return {};
}

Error SessionLog::OpenFile() {
  if (fd_ >= 0) return {};
  if (Error err = MakePrivateDirs(dir_)) return err;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return SystemError("open " + path_);
  if (Error err = LockOpenSessionFile(fd_, path_)) {
    ::close(fd_);
    // Makes the next attempt open and lock the file again, and keeps the destructor from closing
    // this number a second time.
    fd_ = -1;
    return err;
  }
  return {};
}

Error SessionLog::Fail(const Error& err, bool wrote) {
  Logf("session log {}: {}", path_, err);
  // A write may have stopped inside a line; what it left out is saved whole next time.
  if (wrote) torn_ = true;
  // Only the first failure in a row returns a warning; a successful Write clears behind_, and the
  // next failure is told again.
  bool first = !behind_;
  behind_ = true;
  if (!first) return {};
  return Errorf("the session could not be saved to {} ({}); the conversation goes on", path_, err);
}

Error SessionLog::Write(const std::vector<Message>& history, bool sync) {
  MutexLock lock(mu_);
  if (!header_written_ && history.empty()) return {};
  std::string bytes;
  if (torn_) bytes += "\n";
  if (!header_written_) {
    bytes += HeaderLine(header_);
    if (pending_state_) bytes += StateLine(*pending_state_);
  }
  // With two messages saved and three given, only the third is appended. If the second one
  // differs, or only one is given, the whole list goes out as a replace record.
  if (!behind_ && IsPrefix(saved_, history)) {
    for (size_t i = saved_.size(); i < history.size(); ++i) bytes += MessageLine(history[i]);
  } else {
    bytes += ReplaceLine(history);
  }
  // With nothing new to save, the newline that ends a torn line waits for the next record. Sync
  // goes on regardless, to flush what earlier calls wrote.
  if (bytes == (torn_ ? "\n" : "") && !sync) return {};
  if (Error err = OpenFile()) return Fail(err, false);
  if (Error err = WriteAll(fd_, bytes)) return Fail(err, true);
  if (sync && ::fsync(fd_) != 0) return Fail(SystemError("fsync"), true);
  // A failure above returns before this line, so the header and the waiting state go out again
  // with the next attempt.
  if (!header_written_ && pending_state_) saved_state_ = std::exchange(pending_state_, {});
  header_written_ = true;
  saved_ = history;
  torn_ = false;
  behind_ = false;
  return {};
}

}  // namespace mivo::session
