// KnowledgeDB: the project's documentation (docs/, doc/ and README.md under the working
// directory), cut into chunks, embedded and kept in ".mivo-knowledge.db", searchable by words and
// by meaning. Only what the project's path rules let an agent read is indexed: nothing reached
// through a symbolic link out of the project, nothing ".cursorignore" excludes. One background
// worker indexes files one at a time; a pass re-embeds only files changed since their checkpoint.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/backend.h"
#include "core/cancel.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/path_rules.h"
#include "core/program_files.h"
#include "index/index.h"
#include "index/indexer.h"

namespace mivo::knowledge {

inline constexpr const char* kKnowledgeFile = kIndexFileName.data();

// Chooses the embeddings provider; asked anew for every embedding.
using EmbeddingsFactory = std::function<std::expected<std::shared_ptr<ai::Embeddings>, Error>()>;

class KnowledgeDB {
 public:
  // Opens `root`/.mivo-knowledge.db and starts the indexing worker. `embeddings` gives the
  // provider for each embedding request; without it, nothing is embedded.
  [[nodiscard]] static std::expected<std::shared_ptr<KnowledgeDB>, Error> New(
      const std::string& root, EmbeddingsFactory embeddings);
  ~KnowledgeDB();
  KnowledgeDB(const KnowledgeDB&) = delete;
  KnowledgeDB& operator=(const KnowledgeDB&) = delete;

  // One pass over docs/, doc/ and README.md: lists the documents changed since their checkpoint,
  // then embeds them; returns once every one was processed, or with the context's error when the
  // request is cancelled first. Failures of single files are logged and do not fail the pass.
  // Nothing is done while another instance keeps the file (the index is then read-only).
  Error Index(const CancelCtx& ctx);

  // Entries matching the query's words, then its meaning, each with its whole section.
  [[nodiscard]] std::expected<std::vector<index::Entry>, Error> Search(const CancelCtx& ctx,
                                                                       const std::string& query);
  // The embedding of one text.
  [[nodiscard]] std::expected<std::vector<double>, Error> Embed(const CancelCtx& ctx,
                                                                const std::string& text);

  // "indexing docs/a.md (2/5)" while a changed document is being embedded; "" otherwise.
  std::string Progress() const;

  const std::shared_ptr<index::Index>& Store() const { return index_; }

 private:
  KnowledgeDB(std::string root, std::shared_ptr<index::Index> index, EmbeddingsFactory embeddings);
  // Adds the .md and .txt files below `path` to `found`. A directory that cannot be listed is
  // logged.
  // Entries the path rules refuse are left out, and so is all below them.
  void ListDocuments(AccessChecker& access, const std::string& path,
                     std::vector<std::string>& found) const;
  // Whether the document at `path` changed since its checkpoint (whose entries are then dropped).
  [[nodiscard]] std::expected<bool, Error> Changed(const std::string& path);
  void Worker(std::stop_token stop);
  Error IndexOne(const std::string& path);
  // Takes `count` documents off the pass that were never handed to the worker, or were done.
  void Finish(size_t count, bool done);

  const std::string root_;
  // The project as the agents see it: `root_` as base path on the local disk.
  const std::shared_ptr<Context> files_;
  std::shared_ptr<index::Index> index_;
  EmbeddingsFactory embeddings_;
  index::Indexer indexer_;
  CancelCtx worker_ctx_;
  Channel<std::string> queue_{0};

  mutable std::mutex mu_;
  std::condition_variable_any idle_;
  size_t pending_ = 0;     // guarded by mu_: queued and not yet processed
  size_t pass_total_ = 0;  // guarded by mu_: changed documents queued since the queue was empty
  size_t pass_done_ = 0;   // guarded by mu_: of those, the ones processed
  std::string embedding_;  // guarded by mu_: the document being embedded, if any

  std::jthread worker_;  // last: started after everything it uses
};

// "Found context:" and the entries' contents under a header per section.
std::string AssembleKnowledge(const std::vector<index::Entry>& entries);

}  // namespace mivo::knowledge
