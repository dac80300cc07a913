// Recorder: the checkpoints of one session. Before the first change of every request it records
// the project's files in the store of the context's filesystem (store.h); when the request ends it
// notes which files the request changed. It undoes requests, newest first, and rewinds to one.
//
// The workflow calls BeginRequest and EndRequest around each request and installs the recorder as
// the context's ChangeGuard; the tool calls of the request call BeforeChange, concurrently.
// Undo and Rewind must not run while a request does (the workflow's run lock sees to that).
//
// Thread-safety: every method may be called from any thread. Git runs with no lock held: a call
// that finds another one recording waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checkpoint/record.h"
#include "checkpoint/store.h"
#include "core/change_guard.h"
#include "core/context.h"
#include "core/mutex.h"

namespace mivo::checkpoint {

struct RecorderOptions {
  std::string state_dir;  // the user's state directory on this machine
  // The state directory on a remote host; empty: the host's own ($XDG_STATE_HOME, else
  // ~/.local/state).
  std::string remote_state_dir;
  std::chrono::seconds max_age = std::chrono::hours(24 * 7);
  int64_t max_bytes = int64_t{2} << 30;
};

// What an undo put back.
struct UndoReport {
  RequestRecord request;
  std::vector<RestoredFile> files;
};

// The text shown for an undo: the request and each file with what was done to it.
std::string FormatUndo(const UndoReport& report);

class Recorder : public ChangeGuard {
 public:
  explicit Recorder(RecorderOptions options) : options_(std::move(options)) {}

  // A request begins: `text` is what the user asked, `history_len` the messages before it.
  void BeginRequest(const std::shared_ptr<Context>& ctx, const std::string& text,
                    int64_t history_len);
  void BeforeChange(const std::shared_ptr<Context>& ctx, ToolEffect effect,
                    const std::string& path) override;
  // The request ended: records what it changed, also when it was stopped (its context
  // cancelled). The error is a warning for the user.
  Error EndRequest(const std::shared_ptr<Context>& ctx);

  // The requests of the session, oldest first; those that changed no file have no files.
  [[nodiscard]] std::expected<std::vector<RequestRecord>, Error> Requests(
      const std::shared_ptr<Context>& ctx);
  // Puts back the files of the newest request not undone yet. Refuses, naming them, when one of
  // its files changed since, unless `force`.
  [[nodiscard]] std::expected<UndoReport, Error> Undo(const std::shared_ptr<Context>& ctx,
                                                      bool force);
  // Undoes request `number` and every later one not undone yet, newest first; stops at the first
  // refusal. The reports of what was undone, newest first.
  [[nodiscard]] std::expected<std::vector<UndoReport>, Error> RewindFiles(
      const std::shared_ptr<Context>& ctx, int64_t number, bool force);

 private:
  // Held by the one call that works with the store and the request at a time; others wait.
  class Turn;

  // The store of the context's filesystem and base path, opened on first use.
  [[nodiscard]] std::expected<Store*, Error> StoreFor(const std::shared_ptr<Context>& ctx,
                                                      const CancelCtx& cancel);
  void Fail(const Error& err);
  // Waits for the background recording of the request's start, if one runs.
  void JoinEarly();
  // The store of the context's project and this session's records in it, once the recording
  // begun in the background has finished; with the turn held.
  struct SessionStore {
    Store* store;
    SessionRecords records;
  };
  [[nodiscard]] std::expected<SessionStore, Error> OpenSession(const std::shared_ptr<Context>& ctx);
  // The record of the request that just ended, saved with the session's.
  Error FinishRecord(const std::shared_ptr<Context>& ctx);
  [[nodiscard]] std::expected<UndoReport, Error> UndoOne(const CancelCtx& ctx, Store& store,
                                                         SessionRecords& records, size_t at,
                                                         bool force);

  const RecorderOptions options_;
  Mutex mu_;
  std::condition_variable_any idle_;
  bool busy_ GUARDED_BY(mu_) = false;

  // Used only by the holder of a Turn.
  std::shared_ptr<FS> store_fs_;
  std::unique_ptr<Store> store_;
  bool active_ = false;  // a request runs
  Error failure_;        // why its checkpoint could not be taken
  RequestRecord pending_;
  int recorded_ = 0;               // requests recorded
  bool changed_ = false;           // a tool that may change files ran
  std::set<std::string> touched_;  // the files the tools named
  // The files the tools named, as they were before the first change of each.
  std::map<std::string, std::optional<Original>> originals_;
  // The whole project before the request's first command; "" while none ran.
  std::string base_;
  // Before the request's first command: the permission bits git alone would not give back.
  std::map<std::string, uint32_t> unusual_modes_;
  // The whole project as the request began, recorded on this machine in the background while the
  // model thinks, so that the request's first command seldom waits for it. Read after joining.
  using Whole = std::pair<std::string, std::map<std::string, uint32_t>>;
  std::expected<Whole, Error> early_result_;
  std::jthread early_;  // last: joined before the store it works on goes
};

}  // namespace mivo::checkpoint
