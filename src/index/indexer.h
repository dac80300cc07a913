// Indexer: fills an Index with one document at a time, embedding its chunks on ten workers.
//
// Knows nothing of files, Markdown or models: the caller hands over how to split a document
// (SplitterFunc) and how to embed a text (EmbedderFunc). An EmbedderFunc is a plain function
// rather than an embeddings provider so that this package needs nothing but the core; the caller
// adapts its provider.
//
// Thread-safe as far as its functions are: several documents may be indexed at once, and `embed`
// is called from ten threads at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "index/entry.h"
#include "index/index.h"

namespace mivo::index {

// The embedding of one text. Must wake on the context's cancellation.
using EmbedderFunc =
    std::function<std::expected<std::vector<double>, Error>(const CancelCtx&, const std::string&)>;
// A document cut into entries without vectors.
using SplitterFunc = std::function<std::expected<std::vector<Entry>, Error>(
    const std::string& name, const std::string& content)>;

using IndexPtr = std::shared_ptr<Index>;

// Embedding workers per document, and room in the queue that feeds them.
inline constexpr size_t kEmbedWorkers = 10;
inline constexpr size_t kEmbedQueue = 4;

class Indexer {
 public:
  Indexer(IndexPtr index, EmbedderFunc embed, SplitterFunc split);

  // Splits the document (without a splitter it is one entry named after it), embeds the trimmed
  // text of every chunk, and only when all of them were embedded stores the chunks in place of
  // the document's old ones together with its checkpoint, in one transaction. Otherwise nothing
  // is stored and the error says how many chunks failed (each failure is also logged), so the
  // document stays due for indexing. A cancellation returns the context's error.
  Error Index(const CancelCtx& ctx, const std::string& name, const std::string& content,
              Time lastModified);

  [[nodiscard]] std::expected<bool, Error> InvalidateCheckpointBefore(const std::string& name,
                                                                      Time lastModified);

  const IndexPtr& index() const { return index_; }

 private:
  IndexPtr index_;
  EmbedderFunc embed_;
  SplitterFunc split_;
};

Indexer NewIndexer(IndexPtr index, EmbedderFunc embed, SplitterFunc split);

}  // namespace mivo::index
