/*
 * Captures the project's files around each request so that its changes can be taken back later.
 * BeginRequest clears the state and may start a snapshot on a background thread, BeforeChange
 * saves what a tool is about to alter, and EndRequest turns that into a before tree, an after tree
 * and a saved record. Undo and RewindFiles load the saved records and put the before trees back.
 * These entry points and Requests each hold a Turn, so they run one at a time over the shared
 * store and pending record.
 */
#include "checkpoint/recorder.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tuple>

#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace mivo::checkpoint {

// Exclusive use of the recorder for the length of a scope. The mutex is held only to flip busy_,
// so slow store work runs without it. A Turn taken while the same thread holds one would wait
// forever, which is why helpers such as StoreFor and FinishRecord take none and rely on their
// caller's.
class Recorder::Turn {
 public:
  explicit Turn(Recorder& r) : r_(r) {
    MutexLock lock(r_.mu_);
    r_.idle_.wait(lock, [&] {
      r_.mu_.AssertHeld();
      return !r_.busy_;
    });
    r_.busy_ = true;
  }
  ~Turn() {
    {
      MutexLock lock(r_.mu_);
      r_.busy_ = false;
    }
    r_.idle_.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Recorder& r_;
};

namespace {

std::string FirstLine(std::string_view text) {
  // Trimming first skips leading blank lines: "\n Fix it \nmore" gives "Fix it".
  std::string_view t = TrimSpace(text);
  return std::string(TrimSpace(t.substr(0, t.find('\n'))));
}

std::string UTCNow() {
  // Without the rounding down to seconds, %S would print fractions as well.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string SessionOf(const std::shared_ptr<Context>& ctx) {
  return SessionIDFromContext(ctx->GetContext());
}

constexpr int kRequestsPerPrune = 8;

std::string RefName(const std::string& session, int64_t number, const char* which) {
  return fmt::format("refs/mivo/{}/{}-{}", session, number, which);
}

}  // namespace

std::string FormatUndo(const UndoReport& report) {
  std::string text = fmt::format("Undid request {} \"{}\" ({}):", report.request.number,
                                 report.request.first_line, report.request.time);
  if (report.files.empty()) text += " nothing left to put back";
  for (const RestoredFile& f : report.files) {
    const char* what = f.action == RestoredFile::kRemoved     ? "removed"
                       : f.action == RestoredFile::kRecreated ? "brought back"
                                                              : "restored";
    text += fmt::format("\n- {} {}", what, f.path);  // a list, one file per line on the screen
  }
  return text;
}

// Opens the store on first use and keeps it while the file system and the cleaned base path stay
// the same. The returned pointer belongs to the recorder and dies when a later call switches
// stores.
std::expected<Store*, Error> Recorder::StoreFor(const std::shared_ptr<Context>& ctx,
                                                const CancelCtx& cancel) {
  std::shared_ptr<FS> fs = ctx->FS();
  std::string base = ctx->GetBasePath();
  if (!store_ || store_fs_ != fs || store_->WorkTree() != PathClean(base)) {
    // The background thread works through a raw pointer to the old store, so it must end before
    // the store goes.
    JoinEarly();
    // Emptied before opening, so that a failed open leaves no stale store and the next call tries
    // again.
    store_.reset();
    auto opened = Store::Open(
        cancel, fs, fs->Kind() == FSKind::kLocal ? options_.state_dir : options_.remote_state_dir,
        base);
    if (!opened) return std::unexpected(opened.error());
    store_ = std::move(*opened);
    store_fs_ = fs;
  }
  return store_.get();
}

// Remembers the failure without stopping the tool: BeforeChange captures nothing more for this
// request, and EndRequest reports that it cannot be undone.
void Recorder::Fail(const Error& err) {
  Logf("checkpoint: {}", err);
  failure_ = err;
}

void Recorder::BeginRequest(const std::shared_ptr<Context>& ctx, const std::string& text,
                            int64_t history_len) {
  Turn turn(*this);
  active_ = true;
  failure_ = {};
  touched_.clear();
  unusual_modes_.clear();
  originals_.clear();
  base_.clear();
  changed_ = false;
  pending_ = RequestRecord{.first_line = FirstLine(text), .history_len = history_len};
  // A request that changed nothing leaves its snapshot running, and that thread still writes
  // early_result_.
  JoinEarly();
  if (ctx->FS()->Kind() != FSKind::kLocal) return;  // over a network it would cost every request
  // A failed open is passed over here; BeforeChange opens again and records the failure if
  // something is to be changed.
  auto opened = StoreFor(ctx, ctx->GetContext());
  // Not before the project was recorded once: that first time reads every file, which a request
  // that changes nothing should not wait for at its end.
  if (!opened || !(*opened)->Whole() || !(*opened)->Recorded()) return;
  // The thread shares early_result_ without a lock, so that field may be read only after early_
  // was joined.
  early_ = std::jthread([this, store = *opened, cancel = ctx->GetContext()] {
    early_result_ = store->SnapshotWithModes(cancel, {});
  });
}

void Recorder::JoinEarly() {
  if (early_.joinable()) early_.join();
}

void Recorder::BeforeChange(const std::shared_ptr<Context>& ctx, ToolEffect effect,
                            const std::string& path) {
  Turn turn(*this);
  if (!active_ || failure_) return;
  const CancelCtx& cancel = ctx->GetContext();
  auto opened = StoreFor(ctx, cancel);
  if (!opened) {
    Fail(opened.error());
    return;
  }
  Store& store = **opened;
  if (pending_.time.empty()) pending_.time = UTCNow();
  changed_ = true;
  std::optional<std::string> rel = store.Relative(path);
  // Only the first touch counts. A second write to the same file would otherwise capture content
  // this request had already changed.
  if (rel && !touched_.contains(*rel)) {
    touched_.insert(*rel);
    // A file named before any command ran is kept as it is now, on its own: cheap whatever the
    // size of the project. After a command the checkpoint of the whole project has it, unless the
    // ignore rules leave it out.
    bool keep = base_.empty() || (!store.Has(cancel, base_, *rel) && store.Ignored(cancel, *rel));
    if (keep) {
      auto original = store.Capture(cancel, *rel);
      if (!original) {
        Fail(original.error());
        return;
      }
      originals_[*rel] = *original;
    }
  }
  // Taken once per request, before the first effect that is more than writing files; later
  // commands find base_ filled. Files that tools wrote earlier may be in this tree with their new
  // content, which FinishRecord corrects from originals_.
  if (effect != ToolEffect::kWritesFiles && base_.empty() && store.Whole()) {
    // A command may change any file: the whole project, and the permission bits git would not
    // give back.
    std::expected<Whole, Error> snapshot = std::unexpected(Error());
    // If StoreFor just switched stores it has joined the thread, and the old store's result is not
    // used.
    if (early_.joinable()) {
      early_.join();
      snapshot = std::move(early_result_);
    }
    if (!snapshot) snapshot = store.SnapshotWithModes(cancel, {});
    if (!snapshot) {
      Fail(snapshot.error());
      return;
    }
    std::tie(base_, unusual_modes_) = std::move(*snapshot);
  }
}

Error Recorder::EndRequest(const std::shared_ptr<Context>& ctx) {
  Turn turn(*this);
  if (!active_) return {};
  // Cleared before anything can fail, so a second call for the same request does nothing.
  active_ = false;
  if (failure_) return Errorf("checkpoint: this request cannot be undone: {}", failure_);
  if (Error err = FinishRecord(ctx)) return Errorf("checkpoint: {}", err);
  return {};
}

// Completes pending_ and saves it. The order matters: trees first, then the list of changed files,
// then the modes of just those files, and refs before the record that names their trees. A request
// that changed nothing is recorded as well, with empty trees, and undo passes over it.
Error Recorder::FinishRecord(const std::shared_ptr<Context>& ctx) {
  // A request the user stopped is the one most likely to be undone: its record is written even
  // though its context is cancelled.
  const CancelCtx cancel;
  if (changed_) JoinEarly();  // else the next request joins it
  auto opened = StoreFor(ctx, cancel);
  if (!opened) return opened.error();
  Store& store = **opened;
  if (changed_) {
    // base_ is filled only by the snapshot before a command, so it also tells whether the whole
    // project has to be compared.
    const bool whole = !base_.empty();
    pending_.commands_ran = whole;
    // Puts the captured originals over the base. If a tool wrote a.txt and a command ran
    // afterwards, base_ may hold the new a.txt while originals_ has the old one, and the old one
    // belongs in the before tree.
    auto before = store.Overlay(cancel, base_, originals_);
    if (!before) return before.error();
    pending_.before = *before;
    std::map<std::string, uint32_t> modes_now;
    if (whole) {
      auto snapshot = store.SnapshotWithModes(cancel, touched_);
      if (!snapshot) return snapshot.error();
      std::tie(pending_.after, modes_now) = std::move(*snapshot);
    } else {
      auto after = store.Snapshot(cancel, false, touched_);
      if (!after) return after.error();
      pending_.after = *after;
    }
    auto files = store.Diff(cancel, pending_.before, pending_.after,
                            whole ? std::set<std::string>{} : touched_);
    if (!files) return files.error();
    // Originals are applied second and win, since they hold the bits from before the request first
    // touched the file.
    pending_.modes = unusual_modes_;
    for (const auto& [path, original] : originals_) {
      // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
      if (original) pending_.modes[path] = original->mode & 07777;
    }
    if (whole) {
      // git sees only whether a file is executable: a chmod 600 of a 0644 file is found here.
      std::set<std::string> paths;
      for (const auto& [path, mode] : unusual_modes_) paths.insert(path);
      for (const auto& [path, mode] : modes_now) paths.insert(path);
      // In the chmod 600 case the path is missing from unusual_modes_ and present in modes_now, so
      // it is not skipped and gets listed as 'M'.
      for (const std::string& path : paths) {
        auto was = unusual_modes_.find(path);
        auto is = modes_now.find(path);
        if (was != unusual_modes_.end() && is != modes_now.end() && was->second == is->second) {
          continue;
        }
        bool listed = std::any_of(files->begin(), files->end(),
                                  [&](const FileChange& f) { return f.path == path; });
        // A path absent from the before tree has no earlier state there, so it cannot count as
        // modified.
        if (!listed && store.Has(cancel, pending_.before, path)) files->push_back({path, 'M'});
      }
    }
    // A mode-only change of a file a tool named (chmod through the tools is none, but a write
    // may follow a command's chmod) is caught by comparing the kept bits.
    for (const auto& [path, original] : originals_) {
      if (!original || (original->mode & kModeTypeMask) != kModeRegular) continue;
      auto now = store.Files().Lstat(PathJoin({store.WorkTree(), path}));
      bool listed = std::any_of(files->begin(), files->end(),
                                [&](const FileChange& f) { return f.path == path; });
      if (now && !listed && (now->mode & 07777) != (original->mode & 07777)) {
        files->push_back({path, 'M'});
      }
    }
    pending_.files = std::move(*files);
  }
  // unusual_modes_ came from the whole project; only modes of files this request changed belong in
  // its record.
  std::erase_if(pending_.modes, [&](const auto& m) {
    return std::none_of(pending_.files.begin(), pending_.files.end(),
                        [&](const FileChange& f) { return f.path == m.first; });
  });
  // No refs are kept for a request without files, so its record names no trees either.
  if (pending_.files.empty()) pending_.before = pending_.after = "";
  if (pending_.time.empty()) pending_.time = UTCNow();
  const std::string session = SessionOf(ctx);
  auto records = store.Load(session);
  if (!records) return records.error();
  // Continues from the last number rather than the count: after a last record 7 comes 8, however
  // many are stored. RewindFiles relies on the numbers rising.
  pending_.number = records->requests.empty() ? 1 : records->requests.back().number + 1;
  if (!pending_.files.empty()) {
    if (Error err =
            store.Keep(cancel, RefName(session, pending_.number, "before"), pending_.before)) {
      return err;
    }
    if (Error err =
            store.Keep(cancel, RefName(session, pending_.number, "after"), pending_.after)) {
      return err;
    }
  }
  records->requests.push_back(pending_);
  if (Error err = store.Save(cancel, *records)) return err;
  // Measuring the store walks all of it: once when the recorder starts, then every few requests.
  // Never while the background recording writes objects that no ref or index holds yet.
  if (recorded_++ % kRequestsPerPrune == 0 && !early_.joinable()) {
    if (Error err = store.Prune(cancel, std::chrono::system_clock::now(), options_.max_age,
                                options_.max_bytes, session)) {
      Logf("checkpoint: pruning: {}", err);
    }
  }
  return {};
}

// Waits for the background snapshot, then loads the session's records. The caller must hold a Turn
// while it uses the result: the store is a borrowed pointer, and changes to the records last only
// if they are saved.
std::expected<Recorder::SessionStore, Error> Recorder::OpenSession(
    const std::shared_ptr<Context>& ctx) {
  JoinEarly();
  auto store = StoreFor(ctx, ctx->GetContext());
  if (!store) return std::unexpected(store.error());
  auto records = (*store)->Load(SessionOf(ctx));
  if (!records) return std::unexpected(records.error());
  return SessionStore{*store, std::move(*records)};
}

std::expected<std::vector<RequestRecord>, Error> Recorder::Requests(
    const std::shared_ptr<Context>& ctx) {
  Turn turn(*this);
  auto opened = OpenSession(ctx);
  if (!opened) return std::unexpected(opened.error());
  return opened->records.requests;
}

// Undoes the request at index `at`, which must have changed files and not be undone yet. Looks
// only at that request's paths, so edits elsewhere neither block the undo nor get lost.
std::expected<UndoReport, Error> Recorder::UndoOne(const CancelCtx& ctx, Store& store,
                                                   SessionRecords& records, size_t at, bool force) {
  RequestRecord& r = records.requests[at];
  std::set<std::string> paths;
  for (const FileChange& f : r.files) paths.insert(f.path);
  auto now = store.Snapshot(ctx, false, paths);
  if (!now) return std::unexpected(Errorf("undo: {}", now.error()));
  if (!force) {
    // If request 3 wrote a.txt and someone edited it since, the file differs from the after tree
    // and the undo stops before touching anything. A later request's change to a.txt has the same
    // effect, which is why callers go from newest to oldest.
    auto changed = store.Diff(ctx, *now, r.after, paths);
    if (!changed) return std::unexpected(Errorf("undo: {}", changed.error()));
    if (!changed->empty()) {
      std::vector<std::string> names;
      for (const FileChange& f : *changed) names.push_back(f.path);
      return std::unexpected(Error::New(fmt::format(
          "undo: changed outside Mivo since request {} \"{}\": {}; \"/undo force\" puts the "
          "request's files back anyway",
          r.number, r.first_line, fmt::join(names, ", "))));
    }
  }
  auto restored = store.Restore(ctx, r.before, paths, r.modes);
  if (!restored) return std::unexpected(Errorf("undo: {}", restored.error()));
  // r refers into records, so the save below stores the flag. It is set only after the restore
  // succeeded; a failed restore leaves the request open to another try.
  r.undone = true;
  if (Error err = store.Save(ctx, records)) return std::unexpected(Errorf("undo: {}", err));
  return UndoReport{r, std::move(*restored)};
}

std::expected<UndoReport, Error> Recorder::Undo(const std::shared_ptr<Context>& ctx, bool force) {
  Turn turn(*this);
  auto opened = OpenSession(ctx);
  if (!opened) return std::unexpected(opened.error());
  std::vector<RequestRecord>& requests = opened->records.requests;
  // Tests before decrementing, so the unsigned index ends at 0 without wrapping and an empty list
  // is skipped. As undone requests are passed over, repeated calls step further back.
  for (size_t i = requests.size(); i-- > 0;) {
    const RequestRecord& r = requests[i];
    if (!r.undone && !r.files.empty()) {
      return UndoOne(ctx->GetContext(), *opened->store, opened->records, i, force);
    }
  }
  return std::unexpected(Error::New("undo: no request of this session left to undo"));
}

// Undoes every remaining request from `number` on, newest first: with requests 1 to 5 and number 3
// it takes 5, 4, 3 and stops at 2. Returns an empty list when there is nothing to undo.
std::expected<std::vector<UndoReport>, Error> Recorder::RewindFiles(
    const std::shared_ptr<Context>& ctx, int64_t number, bool force) {
  Turn turn(*this);
  auto opened = OpenSession(ctx);
  if (!opened) return std::unexpected(opened.error());
  std::vector<UndoReport> reports;
  for (size_t i = opened->records.requests.size(); i-- > 0;) {
    RequestRecord& r = opened->records.requests[i];
    if (r.number < number) break;
    if (r.undone || r.files.empty()) continue;
    auto report = UndoOne(ctx->GetContext(), *opened->store, opened->records, i, force);
    // Requests undone before the failure stay undone and saved, though their reports are dropped;
    // another call resumes at the one that failed.
    if (!report) return std::unexpected(report.error());
    reports.push_back(std::move(*report));
  }
  return reports;
}

}  // namespace mivo::checkpoint
