#include "index/index.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <variant>

#include "core/log.h"
#include "core/text_format.h"
#include "index/binary_entry.h"
#include "index/codec.h"
#include "index/similarity.h"

namespace mivo::index {

namespace {

Error CheckVector(const std::string& name, const std::vector<double>& vector) {
  for (double v : vector) {
    if (!std::isfinite(v)) return Errorf("entry {}: vector holds a non-finite number", Quote(name));
  }
  return {};
}

// The keys of document `name`'s entries: those that begin with its name, except the ones that
// begin with the longer name of another indexed document (a.md.txt when `name` is a.md).
std::expected<std::vector<std::string>, Error> DocumentKeys(Txn& txn, const std::string& name) {
  std::vector<std::string> longer;
  Error err = txn.ScanPrefix(Bucket::kCheckpoints, name, [&](std::string_view key, auto) {
    if (key.size() > name.size()) longer.emplace_back(key);
    return true;
  });
  if (err) return std::unexpected(err);
  std::vector<std::string> keys;
  err = txn.ScanPrefix(Bucket::kEntries, name, [&](std::string_view key, auto) {
    bool other = std::any_of(longer.begin(), longer.end(),
                             [&](const std::string& l) { return key.starts_with(l); });
    if (!other) keys.emplace_back(key);
    return true;
  });
  if (err) return std::unexpected(err);
  return keys;
}

// Stores an entry's JSON value and then its binary copy (storing the JSON drops the copy).
Error PutEntry(Txn& txn, const std::string& name, std::string_view json, std::string_view binary) {
  if (Error err = txn.Put(Bucket::kEntries, name, json)) return err;
  return txn.Put(Bucket::kBinaryEntries, name, binary);
}

// Ranks candidates by score, highest first; equal scores keep key order, and a NaN (only from
// numbers too large to square) ranks last.
template <typename Score>
std::vector<size_t> TopResults(const std::vector<Score>& scores) {
  std::vector<size_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key = [&](size_t i) {
    double s = static_cast<double>(scores[i]);
    return std::isnan(s) ? -INFINITY : s;
  };
  size_t n = std::min(maxResults, order.size());
  std::partial_sort(order.begin(), order.begin() + n, order.end(), [&](size_t a, size_t b) {
    double ka = key(a), kb = key(b);
    return ka != kb ? ka > kb : a < b;
  });
  order.resize(n);
  return order;
}

}  // namespace

std::expected<std::shared_ptr<Index>, Error> NewIndex(const std::string& fname,
                                                      const Options& options) {
  auto store = Store::Open(fname, options.lock_timeout);
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<Index>(new Index(fname, std::move(*store)));
}

Index::Index(std::string fname, std::unique_ptr<Store> store)
    : fname_(std::move(fname)), store_(std::move(store)) {}

Index::~Index() = default;

void Index::Cache::Reorder() {
  ordered.clear();
  ordered.reserve(good.size());
  for (const auto& [key, cached] : good) ordered.push_back(&cached);
}

Entry Index::Cached::Full() const {
  Entry e = entry;
  e.Vector.assign(vector.get(), vector.get() + dim);
  return e;
}

void Index::Insert(Cache& cache, const std::string& key, Entry entry,
                   std::shared_ptr<const double[]> vector, size_t dim, double norm,
                   VectorArena* arena, bool with_pairs) {
  std::shared_ptr<float[]> unit =
      arena != nullptr ? arena->Floats(dim) : std::make_shared_for_overwrite<float[]>(dim);
  if (!UnitFloats(vector.get(), dim, norm, unit.get())) unit.reset();
  std::optional<PairSet> pairs;
  if (with_pairs) pairs.emplace(entry.Content);
  cache.bad.erase(key);
  cache.good.insert_or_assign(
      key, Cached{std::move(entry), std::move(vector), dim, norm, std::move(unit), pairs});
}

void Index::Apply(Cache& cache, const std::string& key, Entry entry) {
  const size_t dim = entry.Vector.size();
  std::shared_ptr<double[]> vector = std::make_shared_for_overwrite<double[]>(dim);
  std::copy(entry.Vector.begin(), entry.Vector.end(), vector.get());
  double norm = VectorNorm(vector.get(), dim);
  entry.Vector = {};
  Insert(cache, key, std::move(entry), std::move(vector), dim, norm, nullptr, true);
}

bool Index::ApplyCopy(Cache& cache, const std::string& key, const BinaryEntryView& copy,
                      VectorArena& arena) {
  std::shared_ptr<double[]> vector = arena.Doubles(copy.dim);
  if (!copy.CopyVector(vector.get())) return false;
  Insert(cache, key, Entry{key, std::string(copy.parent), std::string(copy.content), {}},
         std::move(vector), copy.dim, copy.norm, &arena, false);
  return true;
}

std::optional<Entry> Index::ApplyJSON(Cache& cache, const std::string& key,
                                      std::string_view value) {
  auto entry = DecodeEntry(value);
  if (!entry) {
    cache.good.erase(key);
    cache.bad.insert_or_assign(key, Errorf("entry {}: {}", Quote(key), entry.error()));
    return std::nullopt;
  }
  Apply(cache, key, *entry);
  return std::move(*entry);
}

Error Index::Write(const std::function<Error(Txn&, std::vector<Change>&)>& fn) {
  MutexLock lock(write_mu_);
  std::vector<Change> changes;
  Error err = store_->Update([&](Txn& txn) { return fn(txn, changes); });
  if (err && !changes.empty()) {
    // A failed write may still have reached the file (a sync failing after the commit point) or
    // be rolled back at the next read: only the file knows, so the next search reads it again.
    WriterMutexLock cache_lock(cache_mu_);
    cache_.reset();
  }
  if (err || changes.empty() || !Loaded()) return err;
  // Decode outside the cache lock so searches are held up only by the swap.
  Cache delta;
  std::vector<std::string> deleted;
  for (Change& c : changes) {
    if (c.entry) {
      Apply(delta, c.key, std::move(*c.entry));
    } else {
      delta.good.erase(c.key);
      delta.bad.erase(c.key);
      deleted.push_back(std::move(c.key));
    }
  }
  WriterMutexLock cache_lock(cache_mu_);
  for (const std::string& key : deleted) {
    cache_->good.erase(key);
    cache_->bad.erase(key);
  }
  for (auto& [key, cached] : delta.good) {
    cache_->bad.erase(key);
    cache_->good.insert_or_assign(key, std::move(cached));
  }
  for (auto& [key, error] : delta.bad) {
    cache_->good.erase(key);
    cache_->bad.insert_or_assign(key, std::move(error));
  }
  cache_->Reorder();
  return {};
}

bool Index::Loaded() {
  ReaderMutexLock lock(cache_mu_);
  return cache_.has_value();
}

Error Index::EnsureLoaded() {
  if (Loaded()) return {};
  MutexLock lock(write_mu_);
  if (Loaded()) return {};
  Cache fresh;
  VectorArena arena;
  std::vector<std::pair<std::string, std::string>> rebuilt;  // binary copies to store
  std::vector<std::string> orphans;                          // binary copies without an entry
  Error err = store_->BulkView([&](Txn& txn) -> Error {
    // The size of every entry's JSON value; its position is set to npos once its binary copy
    // turned out sound.
    std::vector<std::pair<std::string, size_t>> sizes;
    Error err = txn.ScanSizes(Bucket::kEntries, [&](std::string_view key, size_t size) {
      sizes.emplace_back(key, size);
    });
    if (err) return err;
    // Both buckets come in byte order of the keys: walk them side by side.
    size_t i = 0;
    err = txn.ScanPrefix(Bucket::kBinaryEntries, "", [&](std::string_view key,
                                                          std::string_view value) {
      while (i < sizes.size() && std::string_view(sizes[i].first) < key) ++i;
      if (i == sizes.size() || sizes[i].first != key) {
        orphans.emplace_back(key);
        return true;
      }
      auto copy = ParseBinaryEntry(value, sizes[i].second);
      if (copy && ApplyCopy(fresh, sizes[i].first, *copy, arena)) {
        sizes[i].second = std::string::npos;
      }
      return true;
    });
    if (err) return err;
    // The rest has no sound binary copy (a file from before there were any, or damage): decode
    // the JSON and make the copy anew.
    for (auto& [key, size] : sizes) {
      if (size == std::string::npos) continue;
      auto value = txn.Get(Bucket::kEntries, key);
      if (!value) return value.error();
      if (!*value) continue;
      if (auto entry = ApplyJSON(fresh, key, **value)) {
        rebuilt.emplace_back(key, EncodeBinaryEntry(*entry, size));
      }
    }
    return {};
  });
  if (err) return err;
  if (!rebuilt.empty() || !orphans.empty()) {
    // Without the copies the next open decodes the JSON again, which is slower but right; so a
    // failure here (a full disk, a read-only file) does not fail the search.
    Error stored = store_->Update([&](Txn& txn) -> Error {
      for (const std::string& key : orphans) {
        if (Error err = txn.Delete(Bucket::kBinaryEntries, key)) return err;
      }
      for (const auto& [key, value] : rebuilt) {
        if (Error err = txn.Put(Bucket::kBinaryEntries, key, value)) return err;
      }
      return {};
    });
    if (stored) Logf("index {}: binary copies not stored: {}", fname_, stored);
  }
  fresh.Reorder();
  WriterMutexLock cache_lock(cache_mu_);
  cache_ = std::move(fresh);
  return {};
}

void Index::MakePairs() {
  {
    ReaderMutexLock lock(cache_mu_);
    if (!cache_ || cache_->all_pairs) return;
  }
  WriterMutexLock lock(cache_mu_);
  if (!cache_ || cache_->all_pairs) return;
  for (auto& [key, cached] : cache_->good) {
    if (!cached.pairs) cached.pairs.emplace(cached.entry.Content);
  }
  cache_->all_pairs = true;
}

Error Index::ReadCache(const std::function<void(const Cache&)>& fn) {
  for (;;) {
    if (Error err = EnsureLoaded()) return err;
    ReaderMutexLock lock(cache_mu_);
    if (!cache_) continue;  // dropped by a failed write meanwhile
    if (!cache_->bad.empty()) return cache_->bad.begin()->second;
    fn(*cache_);
    return {};
  }
}

Error Index::AddEntry(const std::string& name, const std::string& parent,
                      const std::string& content, const std::vector<double>& vector) {
  if (Error err = CheckVector(name, vector)) return err;
  Entry entry{name, parent, content, vector};
  std::string value = EncodeEntry(entry);
  std::string binary = EncodeBinaryEntry(entry, value.size());
  return Write([&](Txn& txn, std::vector<Change>& changes) -> Error {
    if (Error err = PutEntry(txn, name, value, binary)) return err;
    changes.push_back({name, entry});
    return {};
  });
}

Error Index::AddCheckpoint(const std::string& name, Time lastModified) {
  std::string value = EncodeCheckpoint(Checkpoint{name, lastModified});
  return Write([&](Txn& txn, std::vector<Change>&) -> Error {
    Logf("adding checkpoint {}", name);
    return txn.Put(Bucket::kCheckpoints, name, value);
  });
}

std::expected<std::optional<Checkpoint>, Error> Index::GetCheckpoint(const std::string& name) {
  MutexLock lock(write_mu_);
  std::optional<Checkpoint> result;
  Error err = store_->View([&](Txn& txn) -> Error {
    auto raw = txn.Get(Bucket::kCheckpoints, name);
    if (!raw) return raw.error();
    if (!*raw) return {};
    auto cp = DecodeCheckpoint(**raw);
    if (!cp) return Errorf("checkpoint {}: {}", Quote(name), cp.error());
    result = std::move(*cp);
    return {};
  });
  if (err) return std::unexpected(err);
  return result;
}

std::expected<bool, Error> Index::InvalidateCheckpointBefore(const std::string& name,
                                                             Time lastModified) {
  bool invalidated = false;
  Error err = Write([&](Txn& txn, std::vector<Change>& changes) -> Error {
    auto raw = txn.Get(Bucket::kCheckpoints, name);
    if (!raw) return raw.error();
    if (!*raw) {
      Logf("{} not invalidated, but we need to add the checkpoint", name);
      invalidated = true;
      return {};
    }
    auto cp = DecodeCheckpoint(**raw);
    if (!cp) return Errorf("checkpoint {}: {}", Quote(name), cp.error());
    if (!(cp->LastModified < lastModified)) return {};
    Logf("checkpoint invalidated because of lastmodified {} < {}", FormatTime(cp->LastModified),
         FormatTime(lastModified));
    auto keys = DocumentKeys(txn, name);
    if (!keys) return keys.error();
    for (std::string& key : *keys) {
      Logf("deleting {}", key);
      if (Error err = txn.Delete(Bucket::kEntries, key)) return err;
      changes.push_back({std::move(key), std::nullopt});
    }
    invalidated = true;
    return {};
  });
  if (err) return std::unexpected(err);
  return invalidated;
}

Error Index::ReplaceDocument(const std::string& name, const std::vector<Entry>& entries,
                             Time lastModified) {
  std::vector<std::string> values;
  std::vector<std::string> binaries;
  values.reserve(entries.size());
  binaries.reserve(entries.size());
  std::set<std::string_view> names;
  for (const Entry& e : entries) {
    if (Error err = CheckVector(e.Name, e.Vector)) return err;
    values.push_back(EncodeEntry(e));
    binaries.push_back(EncodeBinaryEntry(e, values.back().size()));
    names.insert(e.Name);
  }
  std::string checkpoint = EncodeCheckpoint(Checkpoint{name, lastModified});
  return Write([&](Txn& txn, std::vector<Change>& changes) -> Error {
    auto keys = DocumentKeys(txn, name);
    if (!keys) return keys.error();
    for (std::string& key : *keys) {
      if (names.contains(key)) continue;  // about to be replaced
      Logf("deleting {}", key);
      if (Error err = txn.Delete(Bucket::kEntries, key)) return err;
      changes.push_back({std::move(key), std::nullopt});
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (Error err = PutEntry(txn, entries[i].Name, values[i], binaries[i])) return err;
      changes.push_back({entries[i].Name, entries[i]});
    }
    Logf("adding checkpoint {}", name);
    return txn.Put(Bucket::kCheckpoints, name, checkpoint);
  });
}

std::expected<std::vector<Entry>, Error> Index::SearchTags(const std::vector<std::string>& tags) {
  std::vector<Entry> result;
  std::vector<size_t> counts_of_result;
  // Loading leaves out the pair sets, which only tag searches use: the first one makes them.
  if (Error err = EnsureLoaded()) return std::unexpected(err);
  MakePairs();
  Error err = ReadCache([&](const Cache& cache) {
    const size_t threshold = tags.size() / 2;
    std::vector<std::vector<uint16_t>> tag_pairs;
    for (const std::string& tag : tags) tag_pairs.push_back(PairSet::PairsOf(tag));
    std::vector<const Cached*> hits;
    std::vector<size_t> counts;
    for (const Cached* cached : cache.ordered) {
      const std::string& content = cached->entry.Content;
      // (Without its pairs when the cache was loaded again meanwhile.)
      const PairSet* pairs = cached->pairs ? &*cached->pairs : nullptr;
      size_t count = 0;
      for (size_t t = 0; t < tags.size(); ++t) {
        if (ContainsTag(content, pairs, tags[t], tag_pairs[t])) ++count;
      }
      if (count >= threshold) {
        hits.push_back(cached);
        counts.push_back(count);
      }
    }
    for (size_t i : TopResults(counts)) {
      result.push_back(hits[i]->Full());
      counts_of_result.push_back(counts[i]);
    }
  });
  if (err) return std::unexpected(err);
  for (size_t i = 0; i < result.size(); ++i) {
    Logf("found {} with {} common tags", result[i].Name, counts_of_result[i]);
  }
  return result;
}

// The candidates (positions, ascending) that may be among the best maxResults and so need their
// exact score: those whose approximate score lies within twice its error of the maxResults-th
// best approximate score, and those without an approximation. Any other one scores below at
// least maxResults others, exactly as well.
std::vector<size_t> Index::RescoreSet(const std::vector<double>& query,
                                      const std::vector<const Cached*>& candidates) {
  std::vector<size_t> all(candidates.size());
  for (size_t k = 0; k < all.size(); ++k) all[k] = k;
  std::vector<float> q(query.size());
  if (!UnitFloats(query.data(), query.size(), VectorNorm(query.data(), query.size()), q.data()) ||
      candidates.size() <= maxResults) {
    return all;
  }

  std::vector<double> approx(candidates.size(), NAN);  // NaN: no approximation
  std::vector<double> known;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const Cached& c = *candidates[k];
    if (c.norm == 0) {
      approx[k] = 0;  // exact: a zero vector scores 0
    } else if (c.unit) {
      approx[k] = ApproxDot(q.data(), c.unit.get(), q.size());
    }
    if (!std::isnan(approx[k])) known.push_back(approx[k]);
  }
  if (known.size() <= maxResults) return all;
  std::nth_element(known.begin(), known.begin() + (maxResults - 1), known.end(),
                   std::greater<double>());
  const double floor = known[maxResults - 1] - 2 * kApproxError;
  std::vector<size_t> rescore;
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (std::isnan(approx[k]) || approx[k] >= floor) rescore.push_back(k);
  }
  return rescore;
}

std::expected<std::vector<Entry>, Error> Index::SimilaritySearch(
    const std::vector<double>& vector) {
  if (vector.empty()) return std::unexpected(Error::New("vector is empty"));
  std::vector<Entry> result;
  std::vector<double> scores_of_result;
  Error err = ReadCache([&](const Cache& cache) {
    std::vector<const Cached*> candidates;  // in key order
    for (const Cached* cached : cache.ordered) {
      if (cached->dim == vector.size()) candidates.push_back(cached);
    }
    std::vector<size_t> exact = RescoreSet(vector, candidates);
    std::vector<const double*> data;
    std::vector<double> norms;
    for (size_t k : exact) {
      data.push_back(candidates[k]->vector.get());
      norms.push_back(candidates[k]->norm);
    }
    std::vector<double> scores(exact.size());
    CosineScores(vector, data.data(), norms.data(), exact.size(), scores.data());
    for (size_t i : TopResults(scores)) {
      result.push_back(candidates[exact[i]]->Full());
      scores_of_result.push_back(scores[i]);
    }
  });
  if (err) return std::unexpected(err);
  for (size_t i = 0; i < result.size(); ++i) {
    Logf("found {} with {} score", result[i].Name, scores_of_result[i]);
  }
  return result;
}

std::expected<std::vector<Entry>, Error> Index::GetRelated(const Entry& root) {
  std::vector<Entry> result;
  Error err = ReadCache([&](const Cache& cache) {
    for (const Cached* cached : cache.ordered) {
      const Entry& e = cached->entry;
      if (e.Parent == root.Parent || e.Name == root.Parent || e.Parent == root.Name) {
        result.push_back(cached->Full());
      }
    }
  });
  if (err) return std::unexpected(err);
  return result;
}

}  // namespace mivo::index
