/*
 * Keeps a searchable index of a project's documents and answers queries from it. Index lists the
 * files under docs and doc and the README, picks out the changed ones and puts their paths on a
 * queue; one worker thread reads, splits, embeds and stores them while Index waits for the pending
 * count to reach zero. Search joins tag matches with vector matches, and AssembleKnowledge turns
 * the entries into text. The counters and the progress text are shared between callers and the
 * worker, under mu_.
 */
#include "knowledge/knowledge_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "ai/get_backend.h"
#include "core/log.h"
#include "core/path.h"
#include "core/path_rules.h"
#include "knowledge/md_splitter.h"

namespace mivo::knowledge {

std::expected<std::shared_ptr<KnowledgeDB>, Error> KnowledgeDB::New(const std::string& root,
                                                                    EmbeddingsFactory embeddings) {
  auto index = index::NewIndex(PathJoin({root, kKnowledgeFile}));
  if (!index) return std::unexpected(index.error());
  return std::shared_ptr<KnowledgeDB>(
      new KnowledgeDB(root, std::move(*index), std::move(embeddings)));
}

// Members are initialised in the order the class declares them, whatever the order here, so
// worker_ has to be declared after everything Worker touches: its thread may run before the
// constructor returns. The embedding callback holds `this`, so the object must stay where it was
// built.
KnowledgeDB::KnowledgeDB(std::string root, std::shared_ptr<index::Index> index,
                         EmbeddingsFactory embeddings)
    : root_(std::move(root)),
      files_(NewContext(CancelCtx(), root_)),
      index_(std::move(index)),
      embeddings_(std::move(embeddings)),
      indexer_(index::NewIndexer(
          index_,
          [this](const CancelCtx& ctx, const std::string& text) { return Embed(ctx, text); },
          [](const std::string& name, const std::string& content) {
            return std::expected<std::vector<index::Entry>, Error>(MdSplitter(name, content));
          })),
      worker_ctx_(CancelCtx().WithCancel()),
      worker_([this](std::stop_token stop) { Worker(stop); }) {}

// Worker ignores its stop token, so the cancelled context and the closed queue are what end its
// loop. The join comes before any member is destroyed, because the thread uses them until then.
KnowledgeDB::~KnowledgeDB() {
  worker_ctx_.Cancel();
  queue_.Close();
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void KnowledgeDB::Worker(std::stop_token) {
  while (true) {
    auto path = queue_.Receive(worker_ctx_);
    if (!path) return;
    // A failed document is logged and still counted as finished; otherwise pending_ would never
    // reach zero and Index would keep waiting.
    if (Error err = IndexOne(*path)) Logf("knowledge-db: index {}: {}", *path, err);
    Finish(1, true);
  }
}

// Takes `count` documents off the pending ones, either as processed (done) or as withdrawn before
// they were queued. With 5 changed documents and a Send that fails at i = 3, 2 are withdrawn: the
// total drops from 5 to 3, and the worker's third Finish empties pending_ and resets both
// counters.
void KnowledgeDB::Finish(size_t count, bool done) {
  std::lock_guard lock(mu_);
  pending_ -= count;
  if (done) {
    pass_done_ += count;
  } else {
    pass_total_ -= count;
  }
  // Only an empty queue ends a pass; a pass that began meanwhile extends the one that runs.
  if (pending_ == 0) pass_total_ = pass_done_ = 0;
  idle_.notify_all();
}

std::expected<bool, Error> KnowledgeDB::Changed(const std::string& path) {
  auto info = files_->FS()->Stat(path);
  if (!info) return std::unexpected(info.error());
  auto name = PathRel(root_, path);
  if (!name) return std::unexpected(name.error());
  // A read first: most documents are unchanged, and a write transaction each costs every
  // request a disk sync before its model call.
  auto checkpoint = index_->GetCheckpoint(*name);
  // Equal times count as unchanged. A missing checkpoint, or a failed read of it, falls through to
  // the indexer, which then decides.
  if (checkpoint && *checkpoint && !((*checkpoint)->LastModified < info->mod_time)) {
    LogLine("no changes to " + path);
    return false;
  }
  return indexer_.InvalidateCheckpointBefore(*name, info->mod_time);
}

Error KnowledgeDB::IndexOne(const std::string& path) {
  std::shared_ptr<FS> fs = files_->FS();
  // The time is taken before the content, so a file written between the two is indexed under its
  // older time rather than under one newer than the text read.
  auto info = fs->Stat(path);
  if (!info) return info.error();
  auto name = PathRel(root_, path);
  if (!name) return name.error();
  auto content = fs->ReadFile(path);
  if (!content) return content.error();
  {
    std::lock_guard lock(mu_);
    embedding_ = fmt::format("indexing {} ({}/{})", *name, pass_done_ + 1, pass_total_);
  }
  // mu_ is not held here: embedding can take long, and Progress and Finish need the lock
  // meanwhile.
  Error err = indexer_.Index(worker_ctx_, *name, *content, info->mod_time);
  {
    std::lock_guard lock(mu_);
    embedding_.clear();
  }
  return err;
}

// Appends to `found`, depth first. A protected directory is dropped with its whole subtree, and
// one that can't be read, such as a missing docs, is logged and adds nothing.
void KnowledgeDB::ListDocuments(AccessChecker& access, const std::string& path,
                                std::vector<std::string>& found) const {
  if (AccessDecision d = access.Check(path); !d.allowed) {
    Logf("knowledge-db: {} left out: protected by {}", path, d.reason);
    return;
  }
  auto entries = files_->FS()->ReadDir(path);
  if (!entries) {
    LogLine(entries.error().Text());
    return;
  }
  for (const DirEntry& e : *entries) {
    std::string full = PathJoin({path, e.name});
    if (e.is_dir) {
      ListDocuments(access, full, found);
      continue;
    }
    // The extension runs from the last dot and is compared with case: "notes.v2.md" gives ".md"
    // and is kept, "NOTES.MD" is not.
    size_t dot = e.name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : e.name.substr(dot);
    if (ext != ".md" && ext != ".txt") continue;
    if (AccessDecision d = access.Check(full); !d.allowed) {
      Logf("knowledge-db: {} left out: protected by {}", full, d.reason);
      continue;
    }
    found.push_back(std::move(full));
  }
}

// Returns once nothing is pending, including documents queued by other callers. Trouble with a
// single document is only logged; the errors returned come from the context or the queue.
Error KnowledgeDB::Index(const CancelCtx& ctx) {
  // Another instance in this directory keeps the index up to date; this one searches it.
  if (index_->ReadOnly()) return {};
  std::vector<std::string> documents;
  AccessChecker access(files_);
  ListDocuments(access, PathJoin({root_, "docs"}), documents);
  ListDocuments(access, PathJoin({root_, "doc"}), documents);
  std::string readme = PathJoin({root_, "README.md"});
  if (AccessDecision d = access.Check(readme); d.allowed) {
    documents.push_back(std::move(readme));
  } else {
    Logf("knowledge-db: {} left out: protected by {}", readme, d.reason);
  }
  // The changed documents first, so that the progress counts against the whole pass.
  std::vector<std::string> changed;
  for (const std::string& path : documents) {
    if (Error err = ctx.Err()) return err;
    auto due = Changed(path);
    if (!due) {
      Logf("knowledge-db: index {}: {}", path, due.error());
    } else if (*due) {
      changed.push_back(path);
    }
  }
  if (!changed.empty()) {
    {
      // Counted before the first Send, since the worker may finish a document at once and Finish
      // must find it in pending_ already.
      std::lock_guard lock(mu_);
      pending_ += changed.size();
      pass_total_ += changed.size();
    }
    for (size_t i = 0; i < changed.size(); ++i) {
      if (Error err = queue_.Send(ctx, changed[i])) {
        Finish(changed.size() - i, false);  // the rest never reaches the worker
        return err;
      }
    }
  }
  std::unique_lock lock(mu_);
  // Cancelling ctx ends only this wait: documents already queued run under worker_ctx_ and are
  // still indexed.
  if (!idle_.wait(lock, ctx.StopToken(), [&] { return pending_ == 0; })) return ctx.Err();
  return {};
}

std::string KnowledgeDB::Progress() const {
  std::lock_guard lock(mu_);
  return embedding_;
}

// Serves both the indexer's callback on the worker thread and Search on the caller's. The provider
// is asked for on each call, and an empty vector is turned into an error, so callers get at least
// one element on success.
std::expected<std::vector<double>, Error> KnowledgeDB::Embed(const CancelCtx& ctx,
                                                             const std::string& text) {
  auto provider = embeddings_ ? embeddings_()
                              : std::expected<std::shared_ptr<ai::Embeddings>, Error>(
                                    std::unexpected(Error::New("no embeddings provider")));
  if (!provider) return std::unexpected(provider.error());
  auto result = (*provider)->Embed(ctx, {text});
  if (!result) return std::unexpected(result.error());
  if (result->vectors.empty() || result->vectors.front().empty()) {
    return std::unexpected(Error::New("embeddings: the server returned no vector"));
  }
  return std::move(result->vectors.front());
}

std::expected<std::vector<index::Entry>, Error> KnowledgeDB::Search(const CancelCtx& ctx,
                                                                    const std::string& query) {
  std::vector<std::string> tags;
  size_t start = 0;
  while (true) {
    // For "go mod" the first blank is at 2, giving "go" and a start of 3; no further blank is
    // found, so the rest, "mod", is the last tag.
    size_t blank = query.find(' ', start);
    tags.push_back(query.substr(start, blank == std::string::npos ? blank : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  auto by_tags = index_->SearchTags(tags);
  if (!by_tags) return std::unexpected(by_tags.error());
  auto vector = Embed(ctx, query);
  if (!vector) return std::unexpected(vector.error());
  auto similar = index_->SimilaritySearch(*vector);
  if (!similar) return std::unexpected(similar.error());
  std::vector<index::Entry> roots;
  std::set<std::string> seen;
  // Tag matches come first, and a name found by both searches keeps its place among them.
  for (auto* list : {&*by_tags, &*similar}) {
    for (auto& e : *list) {
      if (seen.insert(e.Name).second) roots.push_back(std::move(e));
    }
  }
  std::vector<index::Entry> result;
  for (const index::Entry& root : roots) {
    auto related = index_->GetRelated(root);
    if (!related) return std::unexpected(related.error());
    result.insert(result.end(), related->begin(), related->end());
  }
  return result;
}

// An entry gets a header unless it, or its parent, is the one last headed. After a header for A,
// children of A follow without one, and last_header stays A for the next sibling. The optional
// starts unset, so the first entry gets a header even if its name is empty.
std::string AssembleKnowledge(const std::vector<index::Entry>& entries) {
  std::string out = "Found context:";
  std::optional<std::string> last_header;
  for (const index::Entry& e : entries) {
    if (e.Name != last_header && e.Parent != last_header) {
      out += fmt::format("\n\n\n{} - {}:\n", e.Parent, e.Name);
      last_header = e.Name;
    }
    out += e.Content + "\n";
  }
  return out;
}

}  // namespace mivo::knowledge
