// Index: embedded text chunks and per-document checkpoints kept in one file, with search by
// tags, by vector similarity and by section.
//
// The file holds two buckets, "entries" (an Entry under its Name) and "checkpoints" (a Checkpoint
// under the document's name), both with JSON values (see codec.h). Every operation is its own
// transaction, so the file is consistent after each call. The file stays locked for this Index
// until it is destroyed: only one process at a time uses it.
//
// Searches read the entries from memory: they are loaded once, on the first search, and then
// kept up to date by this Index's own writes (no other process can write the locked file). A
// write that fails drops them, to be read again from the file. Only a summary of each vector is
// loaded (see binary_entry.h): a similarity search ranks the entries by the summaries' approximate
// scores and reads the exact vectors of only those that may still be among the best, and every
// search reads the vectors of the entries it returns, so results are exactly those of exact
// scores over every vector. Beside each JSON value the file keeps the entry's binary copy and
// summary, written in the same transaction, so loading reads no JSON; ones that are missing (a
// file written by an older version) or stale are made again from the JSON on that first load.
// Closing the Index (or SaveSnapshot) stores a snapshot of all summaries, unless the file holds it
// already, which the next load reads in one piece unless an entry was written since.
//
// Thread-safe: every operation holds the Index for the time it runs, which for a search is the
// time of its pass over the summaries and its reads of a few vectors.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "index/binary_entry.h"
#include "index/entry.h"
#include "index/similarity.h"
#include "index/store.h"
#include "index/tag_filter.h"
#include "index/time_text.h"
#include "index/vector_arena.h"

namespace mivo::index {

// The most entries a tag search or a similarity search returns.
inline constexpr size_t maxResults = 10;

struct Options {
  // How long opening waits for another holder of the file to let go of it.
  std::chrono::milliseconds lock_timeout{2000};
};

class Index {
 public:
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const std::string& fname() const { return fname_; }

  // Stores an entry, replacing one of the same name. The vector must hold only finite numbers.
  Error AddEntry(const std::string& name, const std::string& parent, const std::string& content,
                 const std::vector<double>& vector);
  Error AddCheckpoint(const std::string& name, Time lastModified);
  // The checkpoint stored under `name`, if any.
  [[nodiscard]] std::expected<std::optional<Checkpoint>, Error> GetCheckpoint(
      const std::string& name);

  // True when document `name` must be indexed again: it has no checkpoint, or its checkpoint is
  // strictly older than `lastModified`; in the second case its entries are deleted (the checkpoint
  // stays until the next one replaces it).
  [[nodiscard]] std::expected<bool, Error> InvalidateCheckpointBefore(const std::string& name,
                                                                      Time lastModified);

  // Stores a whole document in one transaction: deletes its entries, stores `entries` (each with
  // its vector) and records its checkpoint. Either all of it happens or nothing does.
  Error ReplaceDocument(const std::string& name, const std::vector<Entry>& entries,
                        Time lastModified);

  // Entries whose Content holds at least half of the tags (rounded down), the most tags first; at
  // most maxResults.
  [[nodiscard]] std::expected<std::vector<Entry>, Error> SearchTags(
      const std::vector<std::string>& tags);
  // Entries with a vector of the query's length, the most similar first; at most maxResults.
  [[nodiscard]] std::expected<std::vector<Entry>, Error> SimilaritySearch(
      const std::vector<double>& vector);
  // In key order, every entry of the root's section: same Parent as the root, the root's Parent
  // itself, and the entries whose Parent is the root.
  [[nodiscard]] std::expected<std::vector<Entry>, Error> GetRelated(const Entry& root);

  // Stores the snapshot of the loaded entries unless the file holds it already, so that the next
  // open loads them in one piece; a failure is logged. Closing does it too; a program that leaves
  // without closing calls it first. Not done on loading: the writes of an indexing pass that
  // follows a load would drop it at once, and a search should not wait for it.
  void SaveSnapshot() EXCLUDES(mu_);

  // Another instance keeps the file: this one reads it and writes nothing (Store::ReadOnly).
  bool ReadOnly() const;

 private:
  friend std::expected<std::shared_ptr<Index>, Error> NewIndex(
      const std::string& fname, const Options& options);
  // An entry as the searches read it: without its vector, which ExactVector reads from the file,
  // but with the vector's length, norm and approximation.
  struct Cached {
    // The entry's texts and the codes of its approximation live in `storage`: the snapshot they
    // were loaded from, a block of the loading's arena, or a block of the entry's own.
    std::shared_ptr<const void> storage;
    std::string_view name, parent, content;
    size_t json_size = 0;  // of the entry's JSON value, which its binary copy must match
    size_t dim = 0;        // of the vector
    double norm = 0;       // of the vector
    std::optional<Quantized> approx;
    const int8_t* codes = nullptr;  // of approx
    // of content, for tag searches; loading leaves it to the first of them (MakePairs)
    // (Held apart: it is large, and loading leaves most entries without one.)
    std::unique_ptr<PairSet> pairs;

    Entry ToEntry() const;  // with an empty Vector
  };
  using Item = std::pair<const std::string, Cached>;  // an entry under its key
  // The entries of the "entries" bucket; values that failed to decode are kept apart with their
  // error.
  struct Cache {
    std::map<std::string, Cached, std::less<>> good;
    std::map<std::string, Error, std::less<>> bad;
    // The items of `good` in key order: scanning a flat array is several times faster than
    // walking the tree's nodes.
    std::vector<const Item*> ordered;
    bool all_pairs = false;  // every entry of `good` has its pairs
    void Reorder();
  };
  // One change of the "entries" bucket: a new entry, with the size of its JSON value, or a
  // deletion.
  struct Change {
    std::string key;
    std::optional<Entry> entry;
    size_t json_size = 0;
  };

  Index(std::string fname, std::unique_ptr<Store> store);
  // Runs a write transaction and, once committed, applies its entry changes to the cache.
  Error Write(const std::function<Error(Txn&, std::vector<Change>&)>& fn) EXCLUDES(mu_);
  // Loads the cache from the file unless that was done.
  Error EnsureLoaded() REQUIRES(mu_);
  // Gives every cached entry its pair set, unless they all have one.
  void MakePairs() REQUIRES(mu_);
  // The snapshot of the entries in `cache`.
  static std::string Snapshot(const Cache& cache);
  // Stores an entry (with its vector) in the cache.
  static void Apply(Cache& cache, const std::string& key, const Entry& entry, size_t json_size);
  // Where the texts and codes of a loaded summary are kept: in the value they were read from,
  // which `owner` holds (the key then points into it too), or else copied into `arena`.
  struct Backing {
    std::shared_ptr<const void> owner;
    VectorArena* arena = nullptr;
  };
  // Stores the entry a summary holds.
  static void ApplySummary(Cache& cache, std::string_view key, const EntrySummaryView& summary,
                           const Backing& backing);
  // Gives `c` (its dim and approx set) a block of its own, from `arena` when there is one, with
  // copies of its texts and of the codes of its approximation.
  static void CopyInto(Cached& c, VectorArena* arena, const int8_t* codes, std::string_view name,
                       std::string_view parent, std::string_view content);
  // Puts an entry in the cache in place of any under its key.
  static void Put(Cache& cache, std::string_view key, Cached cached);
  // Decodes a JSON value into the cache; the entry, or nothing when it failed to decode.
  static std::optional<Entry> ApplyJSON(Cache& cache, const std::string& key,
                                        std::string_view value);
  // The vector of a cached entry: from its binary copy, or from its JSON value when the copy is
  // missing or stale.
  [[nodiscard]] static std::expected<std::vector<double>, Error> ExactVector(Txn& txn,
                                                                             const Item& item);
  // The cached entry with its vector.
  [[nodiscard]] static std::expected<Entry, Error> Full(Txn& txn, const Item& item);
  static std::vector<size_t> RescoreSet(const std::vector<double>& query,
                                        const std::vector<const Item*>& candidates);
  // Runs `fn` on the loaded cache and a read transaction of the file, or returns the first
  // decoding failure in key order. `fn` must not keep references into the cache.
  Error ReadCache(bool with_pairs, const std::function<Error(const Cache&, Txn&)>& fn)
      EXCLUDES(mu_);

  const std::string fname_;
  const bool read_only_;
  Mutex mu_;  // serialises every use of store_ and cache_
  std::unique_ptr<Store> store_ GUARDED_BY(mu_);
  std::optional<Cache> cache_ GUARDED_BY(mu_);
  bool snapshot_current_ GUARDED_BY(mu_) = false;  // the file holds the snapshot of cache_
};

// Opens (creating it with mode 0600 if needed) the store file and creates both buckets; read-only
// when another Store keeps the file (see Store).
[[nodiscard]] std::expected<std::shared_ptr<Index>, Error> NewIndex(const std::string& fname,
                                                                    const Options& options = {});

}  // namespace mivo::index
