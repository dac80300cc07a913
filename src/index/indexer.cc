/*
 * Turns a document into entries with vectors and hands them to the Index in one call. The calling
 * thread feeds entry positions through a bounded queue to workers, which fill in the vectors in
 * place. Failures gather in a shared counter and first error, read after the workers are joined.
 */
#include "index/indexer.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/channel.h"
#include "core/log.h"
#include "core/strings.h"

namespace mivo::index {

Indexer::Indexer(IndexPtr index, EmbedderFunc embed, SplitterFunc split)
    : index_(std::move(index)), embed_(std::move(embed)), split_(std::move(split)) {}

Indexer NewIndexer(IndexPtr index, EmbedderFunc embed, SplitterFunc split) {
  return Indexer(std::move(index), std::move(embed), std::move(split));
}

std::expected<bool, Error> Indexer::InvalidateCheckpointBefore(const std::string& name,
                                                               Time lastModified) {
  return index_->InvalidateCheckpointBefore(name, lastModified);
}

Error Indexer::Index(const CancelCtx& ctx, const std::string& name, const std::string& content,
                     Time lastModified) {
  std::vector<Entry> entries;
  if (split_) {
    auto split = split_(name, content);
    if (!split) return split.error();
    entries = std::move(*split);
  } else {
    entries.push_back(Entry{name, "", content, {}});
  }

  std::atomic<size_t> failed = 0;
  std::mutex first_error_mu;
  Error first_error;  // guarded by first_error_mu
  // Keeps the first failure to arrive, which need not be that of the earliest chunk.
  auto fail = [&](const Error& err) {
    Logf("{}", err);
    failed.fetch_add(1);
    std::lock_guard lock(first_error_mu);
    if (!first_error) first_error = err;
  };

  if (!entries.empty()) {
    // Each worker writes only the vectors of the positions it takes from the queue.
    Channel<size_t> queue(kEmbedQueue);
    auto work = [&] {
      for (;;) {
        auto pos = queue.Receive(ctx);
        if (!pos) return;  // closed and drained, or cancelled
        // A position received after cancellation is dropped without counting as a failure.
        if (ctx.Done()) continue;
        Entry& e = entries[*pos];
        if (!embed_) {
          fail(Errorf("embed {}: no embedder", e.Name));
          continue;
        }
        // Only the embedder sees the trimmed text; the stored Content keeps its whitespace.
        auto vec = embed_(ctx, std::string(TrimSpace(e.Content)));
        if (!vec) {
          fail(Errorf("embed {}: {}", e.Name, vec.error()));
        } else if (vec->empty()) {
          fail(Errorf("embed {}: the embedding is empty", e.Name));
        } else {
          e.Vector = std::move(*vec);
        }
      }
    };
    {
      std::vector<std::jthread> workers;
      for (size_t i = 0; i < kEmbedWorkers; ++i) workers.emplace_back(work);
      for (size_t pos = 0; pos < entries.size(); ++pos) {
        if (queue.Send(ctx, pos)) break;  // cancelled
      }
      // Must come before the block ends: the joining destructors would otherwise wait on workers
      // still blocked in Receive.
      queue.Close();
    }  // joins the workers
  }

  // Checked before the failures, since cancelled embeddings may count as failed too, and positions
  // never sent leave entries without vectors.
  if (Error err = ctx.Err()) return err;
  if (size_t n = failed.load(); n > 0) {
    return Errorf("index {}: {} of {} chunks not embedded: {}", name, n, entries.size(),
                  first_error);
  }
  // A split into no entries also gets here, so the old entries go and the checkpoint is still
  // recorded.
  return index_->ReplaceDocument(name, entries, lastModified);
}

}  // namespace mivo::index
