#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/path.h"
#include "core/path_rules.h"
#include "tools/args.h"
#include "tools/bodies.h"
#include "tools/call_lines.h"
#include "tools/grep_matcher.h"
#include "tools/grep_prefilter.h"
#include "tools/grep_reader.h"
#include "tools/ordered_feed.h"
#include "tools/search_root.h"

namespace mivo::tools {

namespace {

// Files read while the filesystem has not said which hold the literals; beyond them the reading
// waits for its answer.
constexpr size_t kReadBeforeChoice = 2000;

struct GrepResult {
  std::string path;
  // Stays empty when the file was skipped or nothing matched; such candidates are dropped before
  // sorting.
  std::vector<int64_t> lines;
  std::chrono::system_clock::time_point modTime;
};

// A file the walk met, with what the search found in it.
struct Candidate {
  GrepResult result;
  uint32_t type = 0;               // file type bits, as the walk saw them
  std::optional<FileInfo> listed;  // the walk's attributes of the file, where it had them
};

// The files that may hold a literal every match needs, as the filesystem answers: their paths
// for the searchers to test, and the files in walk order with their attributes, for a walk that
// stops once the answer has come.
struct Choice {
  std::unordered_set<std::string> paths;
  std::vector<HeldFile> files;
  bool with_attributes = true;  // every file's; otherwise the walk goes on to its end
};
// Nothing when the filesystem cannot tell.
using ChosenFiles = std::optional<Choice>;

// The answer seen by one thread: each keeps its own copy.
class ChosenView {
 public:
  explicit ChosenView(std::shared_future<ChosenFiles> answer) : answer_(std::move(answer)) {}
  // False only when the answer has come and leaves `path` (clean) out; with `wait`, waits for it.
  bool MayHold(const std::string& path, bool wait) {
    const ChosenFiles* answer = Answer(wait);
    return answer == nullptr || !*answer || (*answer)->paths.contains(path);
  }
  // The choice, once it has come; null before, and when the filesystem could not tell.
  const Choice* Chosen() {
    const ChosenFiles* answer = Answer(false);
    return answer != nullptr && *answer ? &**answer : nullptr;
  }

 private:
  const ChosenFiles* Answer(bool wait) {
    if (answer_got_ == nullptr && answer_.valid() &&
        (wait || answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
      answer_got_ = &answer_.get();
    }
    return answer_got_;
  }

  std::shared_future<ChosenFiles> answer_;
  const ChosenFiles* answer_got_ = nullptr;
};

}  // namespace

ToolResult RunGrep(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                   OutputChannel& out) {
  auto [pattern, ok] = tools::GetString(args, "pattern");
  if (!ok || pattern.empty()) return {"", Error::New("grep: pattern is required")};
  std::string include = tools::GetString(args, "include").first;
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return ToolResult::ModelError(fmt::format("invalid regex: {}", re.error()));
  out.Send(GrepCallLine(args));

  auto searched = SearchRoot(ctx, args);
  if (!searched) return std::move(searched.error());
  const std::string& root = *searched;
  auto fs = ctx->FS();
  const CancelCtx& cancel = ctx->GetContext();
  LineMatcher matcher(pattern, re);

  // Where the filesystem can search the contents itself (a remote host's own grep), the files
  // holding none of the literals that every match needs are not read. That search runs beside the
  // walk and the reading: the first files of the walk are read until its answer comes (a small
  // tree may be read before the host has answered), the others wait for it; it is given up when
  // the reading is done first.
  std::atomic<size_t> walked = 0;  // files the walk has met
  CancelCtx choosing = cancel.WithCancel();
  std::shared_future<ChosenFiles> chosen;
  if (auto literals = LiteralPrefilter(pattern, re.options()).OneOfNeeded(); !literals.empty()) {
    chosen = std::async(std::launch::async, [&fs, &choosing, &root, literals] {
               auto files = fs->FilesHolding(choosing, root, literals);
               if (!files) return ChosenFiles();
               Choice choice;
               for (const HeldFile& f : *files) {
                 choice.paths.insert(f.path);
                 choice.with_attributes = choice.with_attributes && f.info.has_value();
               }
               choice.files = std::move(*files);
               return ChosenFiles(std::move(choice));
             }).share();
  }

  // Each file is searched on its own, so searching threads take the files while the walk goes
  // on; results keep the walk order.
  OrderedFeed<Candidate> files;
  auto resolved_dirs = std::make_shared<AccessChecker::ResolvedDirs>();
  auto search = [&] {
    AccessChecker access(ctx, AccessChecker::IgnoreFile::kReadOnce, resolved_dirs);
    GrepReader reader(fs, maxGrepFileSize);
    ChosenView chosen_here(chosen);
    while (Candidate* file = files.Take(cancel.StopToken())) {
      GrepResult& result = file->result;
      if (!chosen_here.MayHold(fs->Clean(result.path), walked.load() > kReadBeforeChoice)) {
        continue;
      }
      // Where the reader checks the file itself, the walk's type stands in for an Lstat; where
      // the walk's listing told the attributes, they do (no round trip to a remote host).
      FileInfo info;
      if (reader.ChecksFile()) {
        info.mode = file->type;
      } else if (file->listed) {
        info = std::move(*file->listed);
      } else if (auto st = fs->Lstat(result.path)) {
        info = std::move(*st);
      } else {
        continue;
      }
      if ((info.mode & kModeTypeMask) != kModeRegular) continue;
      if (!include.empty()) {
        auto matched = fs->Match(include, fs->Base(result.path));
        if (!matched || !*matched) continue;
      }
      if (!access.Check(result.path, &info).allowed) continue;
      if (info.size > maxGrepFileSize) continue;
      auto text = reader.Read(result.path, info);
      if (!text) continue;
      if (auto lines = matcher.Lines(*text)) {
        result.lines = std::move(*lines);
        result.modTime = info.mod_time;
      }
    }
  };
  Error err;
  {
    size_t helpers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8) - 1;
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(search);
    // Once the answer has come, the files it leaves out are not even handed to the searchers,
    // and where its paths are the walk's own (a clean root) the walk stops: the chosen files it
    // has not met yet come from the answer, in the same order.
    ChosenView chosen_by_walk(chosen);
    const bool may_stop = fs->Clean(root) == root;
    std::string stopped_at;  // the first path the walk did not hand on
    err = fs->WalkDir(
        root, [&](const std::string& path, const DirEntry* entry, const Error& walk_err) -> Error {
          if (walk_err) return {};
          if (Error cancelled = cancel.Err()) return cancelled;
          if (const Choice* c = chosen_by_walk.Chosen(); may_stop && c && c->with_attributes) {
            stopped_at = path;
            return SkipAll;
          }
          if (!entry->is_dir && chosen_by_walk.MayHold(fs->Clean(path), false)) {
            files.Add({{path, {}, {}}, entry->type, entry->listed});
            walked.fetch_add(1);
          }
          return {};
        });
    if (!err && !stopped_at.empty()) {
      for (const HeldFile& f : chosen_by_walk.Chosen()->files) {
        if (PathWalksBefore(f.path, stopped_at)) continue;  // the walk met it
        files.Add({{f.path, {}, {}}, f.info->mode & kModeTypeMask, f.info});
      }
    }
    files.Close();
    if (!err) search();
  }
  choosing.Cancel();
  if (cancel.Done()) return {"cancelled", {}};
  if (err) return ToolResult::ModelError(err);

  std::deque<Candidate>& found = files.Items();
  std::erase_if(found, [](const Candidate& c) { return c.result.lines.empty(); });
  if (found.empty()) return {"no matches", {}};
  // Newest first; equal times keep the walk order.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.result.modTime > b.result.modTime;
  });
  std::string result;
  for (const Candidate& c : found) {
    const GrepResult& f = c.result;
    if (!result.empty()) result += '\n';
    result += fmt::format("{}: {}", f.path, fmt::join(f.lines, ", "));
  }
  return {result, {}};
}

}  // namespace mivo::tools
