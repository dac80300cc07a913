#include "index/index.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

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

// What the file holds of an entry: its JSON value and its binary forms.
struct StoredForms {
  std::string json;
  std::string binary;
  std::string summary;
};

StoredForms Encode(const Entry& entry) {
  StoredForms forms{EncodeEntry(entry), {}, {}};
  forms.binary = EncodeBinaryEntry(entry, forms.json.size());
  forms.summary = EncodeEntrySummary(entry, forms.json.size());
  return forms;
}

// Stores an entry's JSON value and then its binary forms (storing the JSON drops them).
Error PutEntry(Txn& txn, const std::string& name, const StoredForms& forms) {
  if (Error err = txn.Put(Bucket::kEntries, name, forms.json)) return err;
  if (Error err = txn.Put(Bucket::kBinaryEntries, name, forms.binary)) return err;
  return txn.Put(Bucket::kEntrySummaries, name, forms.summary);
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
    : fname_(std::move(fname)), read_only_(store->ReadOnly()), store_(std::move(store)) {}

Index::~Index() { SaveSnapshot(); }

bool Index::ReadOnly() const { return read_only_; }

void Index::SaveSnapshot() {
  MutexLock lock(mu_);
  // A file with entries that do not decode gets none: their errors are not in it.
  if (!cache_ || snapshot_current_ || !cache_->bad.empty() || read_only_) return;
  const std::string snapshot = Snapshot(*cache_);
  // Without it the next open reads the summaries one by one, which is slower but right.
  Error stored = store_->Update(
      [&](Txn& txn) -> Error { return txn.Put(Bucket::kSnapshot, "", snapshot); });
  if (stored) Logf("index {}: snapshot not stored: {}", fname_, stored);
  snapshot_current_ = !stored;
}

void Index::Cache::Reorder() {
  ordered.clear();
  ordered.reserve(good.size());
  for (const Item& item : good) ordered.push_back(&item);
}

Entry Index::Cached::ToEntry() const {
  return Entry{std::string(name), std::string(parent), std::string(content), {}};
}

namespace {

// Copies `text` to `at`, which it moves past it; the copy.
std::string_view CopyText(char*& at, std::string_view text) {
  std::string_view copy(at, text.size());
  at = std::copy(text.begin(), text.end(), at);
  return copy;
}

}  // namespace

void Index::Put(Cache& cache, std::string_view key, Cached cached) {
  if (auto bad = cache.bad.find(key); bad != cache.bad.end()) cache.bad.erase(bad);
  // Loading goes in key order: the place is most often at the end.
  auto at = cache.good.lower_bound(key);
  if (at != cache.good.end() && at->first == key) {
    at->second = std::move(cached);
  } else {
    cache.good.emplace_hint(at, key, std::move(cached));
  }
}

void Index::CopyInto(Cached& c, VectorArena* arena, const int8_t* codes, std::string_view name,
                     std::string_view parent, std::string_view content) {
  const size_t count = c.approx ? c.dim : 0;
  const size_t size = count + name.size() + parent.size() + content.size();
  std::shared_ptr<char[]> block =
      arena ? arena->Array<char>(size) : std::make_shared_for_overwrite<char[]>(size);
  char* at = block.get();
  c.codes = c.approx ? reinterpret_cast<const int8_t*>(at) : nullptr;
  at = std::copy_n(reinterpret_cast<const char*>(codes), count, at);
  c.name = CopyText(at, name);
  c.parent = CopyText(at, parent);
  c.content = CopyText(at, content);
  c.storage = std::move(block);
}

void Index::Apply(Cache& cache, const std::string& key, const Entry& entry, size_t json_size) {
  Cached c;
  c.json_size = json_size;
  c.dim = entry.Vector.size();
  c.norm = VectorNorm(entry.Vector.data(), c.dim);
  std::vector<int8_t> codes(c.dim);
  c.approx = Quantize(entry.Vector.data(), c.dim, c.norm, codes.data());
  CopyInto(c, nullptr, codes.data(), entry.Name, entry.Parent, entry.Content);
  c.pairs = std::make_unique<PairSet>(c.content);
  Put(cache, key, std::move(c));
}

void Index::ApplySummary(Cache& cache, std::string_view key, const EntrySummaryView& summary,
                         const Backing& backing) {
  Cached c;
  c.json_size = summary.json_size;
  c.dim = summary.dim;
  c.norm = summary.norm;
  c.approx = summary.approx;
  if (backing.owner) {
    c.storage = backing.owner;
    c.name = key;
    c.parent = summary.parent;
    c.content = summary.content;
    if (c.approx) c.codes = summary.codes;
  } else {
    CopyInto(c, backing.arena, summary.codes, key, summary.parent, summary.content);
  }
  Put(cache, key, std::move(c));
}

std::optional<Entry> Index::ApplyJSON(Cache& cache, const std::string& key,
                                      std::string_view value) {
  auto entry = DecodeEntry(value);
  if (!entry) {
    cache.good.erase(key);
    cache.bad.insert_or_assign(key, Errorf("entry {}: {}", Quote(key), entry.error()));
    return std::nullopt;
  }
  Apply(cache, key, *entry, value.size());
  return std::move(*entry);
}

std::expected<std::vector<double>, Error> Index::ExactVector(Txn& txn, const Item& item) {
  const auto& [key, cached] = item;
  auto copy = txn.Get(Bucket::kBinaryEntries, key);
  if (!copy) return std::unexpected(copy.error());
  if (*copy) {
    auto view = ParseBinaryEntry(**copy, cached.json_size);
    std::vector<double> vector(view ? view->dim : 0);
    if (view && view->dim == cached.dim && view->CopyVector(vector.data())) return vector;
  }
  // No sound copy (damage to the file): the JSON value holds the vector too.
  auto value = txn.Get(Bucket::kEntries, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(Errorf("entry {}: it is gone from the file", Quote(key)));
  auto entry = DecodeEntry(**value);
  if (!entry) return std::unexpected(Errorf("entry {}: {}", Quote(key), entry.error()));
  if (entry->Vector.size() != cached.dim) {
    return std::unexpected(Errorf("entry {}: it changed in the file", Quote(key)));
  }
  return std::move(entry->Vector);
}

std::expected<Entry, Error> Index::Full(Txn& txn, const Item& item) {
  auto vector = ExactVector(txn, item);
  if (!vector) return std::unexpected(vector.error());
  Entry e = item.second.ToEntry();
  e.Vector = std::move(*vector);
  return e;
}

Error Index::Write(const std::function<Error(Txn&, std::vector<Change>&)>& fn) {
  MutexLock lock(mu_);
  std::vector<Change> changes;
  Error err = store_->Update([&](Txn& txn) { return fn(txn, changes); });
  // Any write of an entry drops the file's snapshot.
  if (!changes.empty()) snapshot_current_ = false;
  if (err && !changes.empty()) {
    // A failed write may still have reached the file (a sync failing after the commit point) or
    // be rolled back at the next read: only the file knows, so the next search reads it again.
    cache_.reset();
  }
  if (err || changes.empty() || !cache_) return err;
  for (Change& c : changes) {
    if (c.entry) {
      Apply(*cache_, c.key, std::move(*c.entry), c.json_size);
    } else {
      cache_->good.erase(c.key);
      cache_->bad.erase(c.key);
    }
  }
  cache_->Reorder();
  return {};
}

std::string Index::Snapshot(const Cache& cache) {
  std::vector<std::pair<std::string_view, EntrySummaryView>> items;
  items.reserve(cache.good.size());
  for (const auto& [key, cached] : cache.good) {
    items.emplace_back(key, EntrySummaryView{cached.parent, cached.content,
                                             cached.json_size, cached.dim, cached.norm,
                                             cached.approx, cached.codes});
  }
  return EncodeSnapshot(items);
}

Error Index::EnsureLoaded() {
  if (cache_) return {};
  Cache fresh;
  VectorArena arena;
  // Binary forms to store, and ones without an entry to delete.
  std::vector<std::tuple<Bucket, std::string, std::string>> rebuilt;
  std::vector<std::pair<Bucket, std::string>> orphans;
  bool from_snapshot = false;
  Error err = store_->BulkView([&](Txn& txn) -> Error {
    // The snapshot stays in memory as it is: the approximations point into it.
    std::shared_ptr<std::byte[]> snapshot;
    size_t snapshot_size = 0;
    auto found = txn.ReadInto(Bucket::kSnapshot, "", [&](size_t size) {
      snapshot = arena.Array<std::byte>(size);
      snapshot_size = size;
      return snapshot.get();
    });
    if (!found) return found.error();
    if (*found) {
      std::string_view value(reinterpret_cast<const char*>(snapshot.get()), snapshot_size);
      if (auto items = ParseSnapshot(value)) {
        for (const auto& [key, summary] : *items) {
          ApplySummary(fresh, key, summary, Backing{snapshot, nullptr});
        }
        from_snapshot = true;
        return {};
      }
    }
    // The size of every entry's JSON value; its position is set to npos once its summary turned
    // out sound.
    std::vector<std::pair<std::string, size_t>> sizes;
    Error err = txn.ScanSizes(Bucket::kEntries, [&](std::string_view key, size_t size) {
      sizes.emplace_back(key, size);
    });
    if (err) return err;
    // Walks the keys of a shadow bucket beside the entries' (all in byte order), reporting each
    // key's position in `sizes`, or npos for a key without an entry.
    auto beside = [&](std::string_view key, size_t& i) {
      while (i < sizes.size() && std::string_view(sizes[i].first) < key) ++i;
      return i < sizes.size() && sizes[i].first == key ? i : std::string::npos;
    };
    size_t i = 0;
    err = txn.ScanPrefix(Bucket::kEntrySummaries, "", [&](std::string_view key,
                                                           std::string_view value) {
      size_t at = beside(key, i);
      if (at == std::string::npos) {
        orphans.emplace_back(Bucket::kEntrySummaries, key);
        return true;
      }
      if (auto summary = ParseEntrySummary(value, sizes[at].second)) {
        ApplySummary(fresh, sizes[at].first, *summary, Backing{nullptr, &arena});
        sizes[at].second = std::string::npos;
      }
      return true;
    });
    if (err) return err;
    if (std::all_of(sizes.begin(), sizes.end(),
                    [](const auto& s) { return s.second == std::string::npos; })) {
      return {};
    }
    // The rest has no sound summary (a file from before there were any, or damage): make it from
    // the binary copy, or failing that from the JSON, which also gives the copy anew. Copies
    // without an entry go too.
    i = 0;
    err = txn.ScanSizes(Bucket::kBinaryEntries, [&](std::string_view key, size_t) {
      if (beside(key, i) == std::string::npos) orphans.emplace_back(Bucket::kBinaryEntries, key);
    });
    if (err) return err;
    for (auto& [key, size] : sizes) {
      if (size == std::string::npos) continue;
      auto copy = txn.Get(Bucket::kBinaryEntries, key);
      if (!copy) return copy.error();
      std::optional<Entry> entry;
      if (*copy) entry = DecodeBinaryEntry(key, **copy, size);
      if (entry) {
        Apply(fresh, key, *entry, size);
      } else {
        auto value = txn.Get(Bucket::kEntries, key);
        if (!value) return value.error();
        if (!*value) continue;
        entry = ApplyJSON(fresh, key, **value);
        if (!entry) continue;
        rebuilt.emplace_back(Bucket::kBinaryEntries, key, EncodeBinaryEntry(*entry, size));
      }
      rebuilt.emplace_back(Bucket::kEntrySummaries, key, EncodeEntrySummary(*entry, size));
    }
    return {};
  });
  if (err) return err;
  if ((!rebuilt.empty() || !orphans.empty()) && !read_only_) {
    // Without them the next open reads the JSON again, which is slower but right; so a failure
    // here (a full disk, a read-only file) does not fail the search.
    Error stored = store_->Update([&](Txn& txn) -> Error {
      for (const auto& [bucket, key] : orphans) {
        if (Error err = txn.Delete(bucket, key)) return err;
      }
      for (const auto& [bucket, key, value] : rebuilt) {
        if (Error err = txn.Put(bucket, key, value)) return err;
      }
      return {};
    });
    if (stored) Logf("index {}: binary forms not stored: {}", fname_, stored);
  }
  snapshot_current_ = from_snapshot;
  fresh.Reorder();
  cache_ = std::move(fresh);
  return {};
}

void Index::MakePairs() {
  if (!cache_ || cache_->all_pairs) return;
  for (auto& [key, cached] : cache_->good) {
    if (!cached.pairs) cached.pairs = std::make_unique<PairSet>(cached.content);
  }
  cache_->all_pairs = true;
}

Error Index::ReadCache(bool with_pairs, const std::function<Error(const Cache&, Txn&)>& fn) {
  MutexLock lock(mu_);
  if (Error err = EnsureLoaded()) return err;
  if (!cache_->bad.empty()) return cache_->bad.begin()->second;
  if (with_pairs) MakePairs();
  const Cache& cache = *cache_;
  return store_->View([&](Txn& txn) { return fn(cache, txn); });
}

Error Index::AddEntry(const std::string& name, const std::string& parent,
                      const std::string& content, const std::vector<double>& vector) {
  if (Error err = CheckVector(name, vector)) return err;
  Entry entry{name, parent, content, vector};
  StoredForms forms = Encode(entry);
  return Write([&](Txn& txn, std::vector<Change>& changes) -> Error {
    if (Error err = PutEntry(txn, name, forms)) return err;
    changes.push_back({name, entry, forms.json.size()});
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
  MutexLock lock(mu_);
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
  std::vector<StoredForms> forms;
  forms.reserve(entries.size());
  std::set<std::string_view> names;
  for (const Entry& e : entries) {
    if (Error err = CheckVector(e.Name, e.Vector)) return err;
    forms.push_back(Encode(e));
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
      if (Error err = PutEntry(txn, entries[i].Name, forms[i])) return err;
      changes.push_back({entries[i].Name, entries[i], forms[i].json.size()});
    }
    Logf("adding checkpoint {}", name);
    return txn.Put(Bucket::kCheckpoints, name, checkpoint);
  });
}

std::expected<std::vector<Entry>, Error> Index::SearchTags(const std::vector<std::string>& tags) {
  std::vector<Entry> result;
  std::vector<size_t> counts_of_result;
  // Loading leaves out the pair sets, which only tag searches use: the first one makes them.
  Error err = ReadCache(true, [&](const Cache& cache, Txn& txn) -> Error {
    const size_t threshold = tags.size() / 2;
    std::vector<std::vector<uint16_t>> tag_pairs;
    for (const std::string& tag : tags) tag_pairs.push_back(PairSet::PairsOf(tag));
    std::vector<const Item*> hits;
    std::vector<size_t> counts;
    for (const Item* item : cache.ordered) {
      const Cached& cached = item->second;
      const PairSet* pairs = cached.pairs.get();
      size_t count = 0;
      for (size_t t = 0; t < tags.size(); ++t) {
        if (ContainsTag(cached.content, pairs, tags[t], tag_pairs[t])) ++count;
      }
      if (count >= threshold) {
        hits.push_back(item);
        counts.push_back(count);
      }
    }
    for (size_t i : TopResults(counts)) {
      auto entry = Full(txn, *hits[i]);
      if (!entry) return entry.error();
      result.push_back(std::move(*entry));
      counts_of_result.push_back(counts[i]);
    }
    return {};
  });
  if (err) return std::unexpected(err);
  for (size_t i = 0; i < result.size(); ++i) {
    Logf("found {} with {} common tags", result[i].Name, counts_of_result[i]);
  }
  return result;
}

// The candidates (positions, ascending) that may be among the best maxResults and so need their
// exact score. Each approximation bounds its exact score from both sides; a candidate whose
// upper bound lies below the maxResults-th best lower bound scores below at least maxResults
// others and is left out. Those without an approximation are always in.
std::vector<size_t> Index::RescoreSet(const std::vector<double>& query,
                                      const std::vector<const Item*>& candidates) {
  std::vector<size_t> all(candidates.size());
  for (size_t k = 0; k < all.size(); ++k) all[k] = k;
  const size_t n = query.size();
  std::vector<float> q(n);
  if (!UnitFloats(query.data(), n, VectorNorm(query.data(), n), q.data()) ||
      candidates.size() <= maxResults) {
    return all;
  }

  const double slack = ApproxSlack(n);
  std::vector<double> approx(candidates.size(), NAN);  // NaN: no approximation
  std::vector<double> margin(candidates.size(), 0);    // the exact score is within approx ± margin
  std::vector<double> lower;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const Cached& c = candidates[k]->second;
    if (c.norm == 0) {
      approx[k] = 0;  // exact: a zero vector scores 0
    } else if (c.approx) {
      approx[k] = ApproxCosine(q.data(), c.codes, n, c.approx->scale);
      margin[k] = c.approx->error + slack;
    }
    if (!std::isnan(approx[k])) lower.push_back(approx[k] - margin[k]);
  }
  if (lower.size() <= maxResults) return all;
  std::nth_element(lower.begin(), lower.begin() + (maxResults - 1), lower.end(),
                   std::greater<double>());
  const double floor = lower[maxResults - 1];
  std::vector<size_t> rescore;
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (std::isnan(approx[k]) || approx[k] + margin[k] >= floor) rescore.push_back(k);
  }
  return rescore;
}

std::expected<std::vector<Entry>, Error> Index::SimilaritySearch(
    const std::vector<double>& vector) {
  if (vector.empty()) return std::unexpected(Error::New("vector is empty"));
  std::vector<Entry> result;
  std::vector<double> scores_of_result;
  Error err = ReadCache(false, [&](const Cache& cache, Txn& txn) -> Error {
    std::vector<const Item*> candidates;  // in key order
    for (const Item* item : cache.ordered) {
      if (item->second.dim == vector.size()) candidates.push_back(item);
    }
    std::vector<size_t> exact = RescoreSet(vector, candidates);
    std::vector<std::vector<double>> vectors;
    std::vector<double> norms;
    for (size_t k : exact) {
      auto v = ExactVector(txn, *candidates[k]);
      if (!v) return v.error();
      vectors.push_back(std::move(*v));
      norms.push_back(candidates[k]->second.norm);
    }
    std::vector<const double*> data;
    for (const std::vector<double>& v : vectors) data.push_back(v.data());
    std::vector<double> scores(exact.size());
    CosineScores(vector, data.data(), norms.data(), exact.size(), scores.data());
    for (size_t i : TopResults(scores)) {
      Entry e = candidates[exact[i]]->second.ToEntry();
      e.Vector = std::move(vectors[i]);
      result.push_back(std::move(e));
      scores_of_result.push_back(scores[i]);
    }
    return {};
  });
  if (err) return std::unexpected(err);
  for (size_t i = 0; i < result.size(); ++i) {
    Logf("found {} with {} score", result[i].Name, scores_of_result[i]);
  }
  return result;
}

std::expected<std::vector<Entry>, Error> Index::GetRelated(const Entry& root) {
  std::vector<Entry> result;
  Error err = ReadCache(false, [&](const Cache& cache, Txn& txn) -> Error {
    for (const Item* item : cache.ordered) {
      const Cached& e = item->second;
      if (e.parent == root.Parent || e.name == root.Parent || e.parent == root.Name) {
        auto entry = Full(txn, *item);
        if (!entry) return entry.error();
        result.push_back(std::move(*entry));
      }
    }
    return {};
  });
  if (err) return std::unexpected(err);
  return result;
}

}  // namespace mivo::index
