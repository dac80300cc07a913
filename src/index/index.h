// Index: embedded text chunks and per-document checkpoints kept in one file, with search by
// tags, by vector similarity and by section.
//
// The file holds two buckets, "entries" (an Entry under its Name) and "checkpoints" (a Checkpoint
// under the document's name), both with JSON values (see codec.h). Every operation is its own
// transaction, so the file is consistent after each call. The file stays locked for this Index
// until it is destroyed: only one process at a time uses it.
//
// Searches read the decoded entries from memory: they are loaded once, on the first search, and
// then kept up to date by this Index's own writes (no other process can write the locked file).
// A write that fails drops them, to be read again from the file.
// Beside each JSON value the file keeps a binary copy of the entry (see binary_entry.h), written in
// the same transaction, so loading reads no JSON; copies that are missing (a file written by an
// older version) or stale are made again from the JSON on that first load.
//
// Thread-safe: writes are serialised, searches run beside them and each sees the state after some
// completed write.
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
  std::expected<std::optional<Checkpoint>, Error> GetCheckpoint(const std::string& name);

  // True when document `name` must be indexed again: it has no checkpoint, or its checkpoint is
  // strictly older than `lastModified`; in the second case its entries are deleted (the checkpoint
  // stays until the next one replaces it).
  std::expected<bool, Error> InvalidateCheckpointBefore(const std::string& name, Time lastModified);

  // Stores a whole document in one transaction: deletes its entries, stores `entries` (each with
  // its vector) and records its checkpoint. Either all of it happens or nothing does.
  Error ReplaceDocument(const std::string& name, const std::vector<Entry>& entries,
                        Time lastModified);

  // Entries whose Content holds at least half of the tags (rounded down), the most tags first; at
  // most maxResults.
  std::expected<std::vector<Entry>, Error> SearchTags(const std::vector<std::string>& tags);
  // Entries with a vector of the query's length, the most similar first; at most maxResults.
  std::expected<std::vector<Entry>, Error> SimilaritySearch(const std::vector<double>& vector);
  // In key order, every entry of the root's section: same Parent as the root, the root's Parent
  // itself, and the entries whose Parent is the root.
  std::expected<std::vector<Entry>, Error> GetRelated(const Entry& root);

 private:
  friend std::expected<std::shared_ptr<Index>, Error> NewIndex(const std::string& fname,
                                                               const Options& options);
  // An entry as the searches read it. Its vector is kept apart (loaded ones side by side in a
  // VectorArena), so entry.Vector is empty and Full() puts the vector back.
  struct Cached {
    Entry entry;
    std::shared_ptr<const double[]> vector;
    size_t dim = 0;  // of vector
    double norm = 0;  // of vector
    // vector scaled to unit length, for the approximate scores; null when there is none
    std::shared_ptr<const float[]> unit;
    // of entry.Content, for tag searches; loading leaves it to the first of them (MakePairs)
    std::optional<PairSet> pairs;
    Entry Full() const;
  };
  // The decoded "entries" bucket; values that failed to decode are kept apart with their error.
  struct Cache {
    std::map<std::string, Cached> good;
    std::map<std::string, Error> bad;
    // The values of `good` in key order: scanning a flat array is several times faster than
    // walking the tree's nodes.
    std::vector<const Cached*> ordered;
    bool all_pairs = false;  // every entry of `good` has its pairs
    void Reorder();
  };
  // One change of the "entries" bucket: a new entry, or a deletion.
  struct Change {
    std::string key;
    std::optional<Entry> entry;
  };

  Index(std::string fname, std::unique_ptr<Store> store);
  // Runs a write transaction and, once committed, applies its entry changes to the cache.
  Error Write(const std::function<Error(Txn&, std::vector<Change>&)>& fn) EXCLUDES(write_mu_);
  // Decodes the whole bucket into the cache unless that was done.
  Error EnsureLoaded() EXCLUDES(write_mu_, cache_mu_);
  // Gives every cached entry its pair set, unless they all have one.
  void MakePairs() EXCLUDES(cache_mu_);
  // Whether the cache is loaded; once loaded it stays until a failed write drops it.
  bool Loaded() EXCLUDES(cache_mu_);
  // Stores an entry in the cache; `arena`, when given, holds its vector and approximation.
  static void Insert(Cache& cache, const std::string& key, Entry entry,
                     std::shared_ptr<const double[]> vector, size_t dim, double norm,
                     VectorArena* arena, bool with_pairs);
  static void Apply(Cache& cache, const std::string& key, Entry entry);
  // Stores the entry a binary copy holds; false when its vector is damaged.
  static bool ApplyCopy(Cache& cache, const std::string& key, const BinaryEntryView& copy,
                        VectorArena& arena);
  // Decodes a JSON value into the cache; the entry, or nothing when it failed to decode.
  static std::optional<Entry> ApplyJSON(Cache& cache, const std::string& key,
                                        std::string_view value);
  static std::vector<size_t> RescoreSet(const std::vector<double>& query,
                                        const std::vector<const Cached*>& candidates);
  // Runs `fn` on the loaded cache with shared access to it, or returns the first decoding failure
  // in key order. `fn` must not keep references into the cache.
  Error ReadCache(const std::function<void(const Cache&)>& fn) EXCLUDES(write_mu_, cache_mu_);

  const std::string fname_;
  Mutex write_mu_;  // serialises every use of store_ and every change of cache_
  std::unique_ptr<Store> store_ GUARDED_BY(write_mu_);
  SharedMutex cache_mu_ ACQUIRED_AFTER(write_mu_);
  std::optional<Cache> cache_ GUARDED_BY(cache_mu_);
};

// Opens (creating it with mode 0600 if needed) the store file and creates both buckets.
std::expected<std::shared_ptr<Index>, Error> NewIndex(const std::string& fname,
                                                      const Options& options = {});

}  // namespace mivo::index
