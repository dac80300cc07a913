// The binary forms of entries (copies and summaries) kept beside their JSON values: written with
// them, rebuilt when missing, stale or damaged, and never changing a search result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "index/binary_entry.h"
#include "index/codec.h"
#include "index/index.h"
#include "index/index_helpers.h"
#include "index/raw_file.h"
#include "support/temp_dir.h"

namespace mivo::index {
namespace {

using ::testing::ElementsAre;
using testing::kQuickLock;
using testing::RawExec;
using testing::RawPut;
using testing::RawRows;

// The file as a version without binary forms left it: no tables for them, no triggers.
constexpr const char* kMakeOlderFile =
    "DROP TRIGGER entries_binary_on_insert; DROP TRIGGER entries_binary_on_update;"
    "DROP TRIGGER entries_binary_on_delete; DROP TABLE entries_binary;"
    "DROP TRIGGER entries_summary_on_insert; DROP TRIGGER entries_summary_on_update;"
    "DROP TRIGGER entries_summary_on_delete; DROP TABLE entries_summary;";

// Equal entries, their vectors down to the bits (so -0.0 and 0.0 differ).
void ExpectSameEntries(const std::vector<Entry>& got, const std::vector<Entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(std::memcmp(got[i].Vector.data(), want[i].Vector.data(),
                          want[i].Vector.size() * sizeof(double)),
              0)
        << i;
  }
}

// A copy as the first format of the copies wrote it: the same parts without the vector's norm.
std::string FirstFormatCopy(const Entry& e, size_t json_size) {
  std::string out(1, '\x01');
  auto put = [&](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(uint64_t{json_size});
  put(static_cast<uint32_t>(e.Parent.size()));
  out += e.Parent;
  put(static_cast<uint32_t>(e.Content.size()));
  out += e.Content;
  put(static_cast<uint32_t>(e.Vector.size()));
  for (double v : e.Vector) put(v);
  return out;
}

class BinaryCopyTest : public ::testing::Test {
 protected:
  std::shared_ptr<Index> Open() {
    auto idx = NewIndex(file_, kQuickLock);
    EXPECT_TRUE(idx.has_value()) << idx.error().Text();
    return idx.value_or(nullptr);
  }

  // Every binary copy in the file decoded against its entry's JSON, by key; a copy that does not
  // decode is left out.
  std::map<std::string, Entry> Copies() {
    std::map<std::string, size_t> json_sizes;
    for (const auto& [key, value] : RawRows(file_, "entries")) json_sizes[key] = value.size();
    std::map<std::string, Entry> copies;
    for (const auto& [key, value] : RawRows(file_, "entries_binary")) {
      auto it = json_sizes.find(key);
      if (it == json_sizes.end()) continue;
      if (auto e = DecodeBinaryEntry(key, value, it->second)) copies.emplace(key, *e);
    }
    return copies;
  }

  // Every summary in the file, by key, and what a summary of the entry its JSON decodes to is.
  using Values = std::map<std::string, std::string>;
  Values Summaries() {
    Values summaries;
    for (const auto& [key, value] : RawRows(file_, "entries_summary")) summaries[key] = value;
    return summaries;
  }
  Values SummariesFromJson() {
    Values summaries;
    for (const auto& [key, value] : RawRows(file_, "entries")) {
      summaries[key] = EncodeEntrySummary(DecodeEntry(value).value(), value.size());
    }
    return summaries;
  }

  // The entries as their JSON values decode.
  std::map<std::string, Entry> FromJson() {
    std::map<std::string, Entry> entries;
    for (const auto& [key, value] : RawRows(file_, "entries")) {
      entries.emplace(key, DecodeEntry(value).value());
    }
    return entries;
  }

  mivo::testing::TempDir dir_;
  std::string file_ = dir_.Join("knowledge.db");
  Time t0_{std::chrono::seconds{1700000000}};
};

TEST_F(BinaryCopyTest, WrittenWithTheJsonInOneTransaction) {
  // The index holds the file locked: each step closes it before looking inside.
  {
    auto idx = Open();
    ASSERT_FALSE(idx->AddEntry("a", "a", "alpha", {0.5, -1}));
    ASSERT_FALSE(idx->ReplaceDocument(
        "d.md", {Entry{"d.md-0", "d.md", "x", {1, 2}}, Entry{"d.md-1", "d.md", "y", {}}}, t0_));
  }
  EXPECT_EQ(Copies(), FromJson());
  EXPECT_EQ(Copies().size(), 3u);
  EXPECT_EQ(Summaries(), SummariesFromJson());

  // A document that fails half way leaves neither its JSON nor its copies behind.
  {
    auto idx = Open();
    ASSERT_TRUE(idx->ReplaceDocument(
        "d.md", {Entry{"d.md-0", "d.md", "new", {3, 4}}, Entry{"d.md-2", "d.md", "z", {NAN}}},
        t0_ + std::chrono::seconds{1}));
  }
  EXPECT_EQ(Copies(), FromJson());
  EXPECT_EQ(Copies().at("d.md-0").Content, "x");
  EXPECT_EQ(Summaries(), SummariesFromJson());

  // Deleting a document's entries deletes their copies.
  {
    auto idx = Open();
    ASSERT_TRUE(idx->InvalidateCheckpointBefore("d.md", t0_ + std::chrono::seconds{2}).value());
  }
  EXPECT_THAT(RawRows(file_, "entries_binary"), ElementsAre(::testing::Key("a")));
}

TEST_F(BinaryCopyTest, OlderFileIsSearchedFromJsonAndGetsItsCopies) {
  {
    auto idx = Open();
    ASSERT_FALSE(idx->AddEntry("a", "a", "alpha", {1, 0}));
    ASSERT_FALSE(idx->AddEntry("b", "a", "beta", {0, 1}));
    ASSERT_FALSE(idx->AddEntry("c", "c", "gamma", {}));
  }
  RawExec(file_, kMakeOlderFile);
  // What the older version wrote after the last copies were made is there too.
  RawPut(file_, "entries", "d", EncodeEntry(Entry{"d", "c", "delta", {0.6, 0.8}}));

  auto idx = Open();
  auto found = idx->SimilaritySearch({0.6, 0.8});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0], (Entry{"d", "c", "delta", {0.6, 0.8}}));
  idx.reset();
  EXPECT_EQ(Copies(), FromJson());
  EXPECT_EQ(Copies().size(), 4u);

  // The copies keep up with later writes, and an older version's writes drop them.
  idx = Open();
  ASSERT_FALSE(idx->AddEntry("a", "a", "alpha 2", {1, 1}));
  idx.reset();
  EXPECT_EQ(Copies(), FromJson());
  RawPut(file_, "entries", "b", EncodeEntry(Entry{"b", "a", "beta by an older version", {2, 2}}));
  EXPECT_EQ(Copies().count("b"), 0u);
  EXPECT_EQ(Summaries().count("b"), 0u);
  idx = Open();
  auto related = idx->GetRelated(Entry{"a", "a", "", {}});
  ASSERT_TRUE(related.has_value());
  ExpectSameEntries(*related, {Entry{"a", "a", "alpha 2", {1, 1}},
                               Entry{"b", "a", "beta by an older version", {2, 2}}});
  idx.reset();
  EXPECT_EQ(Copies(), FromJson());
  EXPECT_EQ(Summaries(), SummariesFromJson());
}

TEST_F(BinaryCopyTest, StaleOrDamagedCopyIsRebuiltFromTheJson) {
  const Entry fresh{"k", "p", "the JSON's text", {0.25, 0.75}};
  const std::string good = EncodeBinaryEntry(fresh, EncodeEntry(fresh).size());
  struct Case {
    const char* what;
    std::string copy;
  } cases[] = {
      // Made from a JSON value that a writer outside the triggers changed since.
      {"stale", EncodeBinaryEntry(Entry{"k", "p", "old text", {9, 9}}, 50)},
      {"truncated", good.substr(0, good.size() - 3)},
      {"longer", good + std::string(8, '\0')},
      {"empty", ""},
      {"garbage", "\x01garbage"},
      {"of the first format", FirstFormatCopy(fresh, EncodeEntry(fresh).size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file_);
    { ASSERT_NE(Open(), nullptr); }
    RawPut(file_, "entries", "k", EncodeEntry(fresh));
    RawPut(file_, "entries_binary", "k", c.copy);
    RawPut(file_, "entries_binary", "orphan", good);
    auto idx = Open();
    auto found = idx->SimilaritySearch({1, 3});
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ExpectSameEntries(*found, {fresh});
    idx.reset();
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(RawRows(file_, "entries_binary"), (Rows{{"k", good}}));
    EXPECT_EQ(Summaries(), SummariesFromJson());
  }
}

TEST_F(BinaryCopyTest, StaleOrDamagedSummaryIsRebuilt) {
  const Entry fresh{"k", "p", "the JSON's text", {0.25, 0.75}};
  const size_t json_size = EncodeEntry(fresh).size();
  const std::string good = EncodeEntrySummary(fresh, json_size);
  struct Case {
    const char* what;
    std::string summary;
  } cases[] = {
      {"stale", EncodeEntrySummary(Entry{"k", "p", "old text", {-9, 9}}, 50)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"garbage", "\x01garbage"},
      {"of another format", "\x07" + good.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file_);
    { ASSERT_NE(Open(), nullptr); }
    RawPut(file_, "entries", "k", EncodeEntry(fresh));
    RawPut(file_, "entries_binary", "k", EncodeBinaryEntry(fresh, json_size));
    RawPut(file_, "entries_summary", "k", c.summary);
    RawPut(file_, "entries_summary", "orphan", good);
    auto idx = Open();
    auto found = idx->SearchTags({"text"});
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ExpectSameEntries(*found, {fresh});
    idx.reset();
    EXPECT_EQ(Summaries(), (Values{{"k", good}}));
  }
}

// A sound summary says what to load, but the exact vector comes from the copy: when the copy is
// damaged the JSON value gives it instead.
TEST_F(BinaryCopyTest, DamagedCopyBehindASoundSummaryIsReadFromTheJson) {
  std::vector<Entry> entries;
  for (int i = 0; i < 30; ++i) {
    entries.push_back(Entry{
        "e" + std::to_string(100 + i), "p", "text", {std::cos(i * 0.1), std::sin(i * 0.1), 0.5}});
  }
  { ASSERT_FALSE(Open()->ReplaceDocument("e", entries, t0_)); }
  const std::string damaged[] = {"", "\x02garbage",
                                 EncodeBinaryEntry(Entry{"e100", "p", "text", {9, 9, 9}}, 7)};
  for (const std::string& copy : damaged) {
    for (const Entry& e : entries) RawPut(file_, "entries_binary", e.Name, copy);
    auto idx = Open();
    auto found = idx->SimilaritySearch({1, 0, 0.5});
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ASSERT_EQ(found->size(), maxResults);
    for (size_t i = 0; i < found->size(); ++i) ExpectSameEntries({(*found)[i]}, {entries[i]});
    auto related = idx->GetRelated(entries[3]);
    ASSERT_TRUE(related.has_value()) << related.error().Text();
    ExpectSameEntries(*related, entries);
  }
}

TEST_F(BinaryCopyTest, SearchesFromCopiesEqualSearchesFromJson) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> pick(0, 9);
  const double specials[] = {-0.0, 1e-310, 1e200, -1e-200, 0.1};
  {
    auto idx = Open();
    for (int d = 0; d < 20; ++d) {
      std::string doc = "doc" + std::to_string(d);
      std::vector<Entry> entries;
      for (int c = 0; c < 15; ++c) {
        std::vector<double> v(c % 5 == 0 ? 8 : 16);
        for (double& x : v) x = pick(rng) == 0 ? specials[pick(rng) % 5] : normal(rng);
        if (c == 7) v.assign(v.size(), 0);
        entries.push_back(Entry{doc + "-" + std::to_string(c), doc,
                                "tag" + std::to_string(pick(rng)) + " text", v});
      }
      ASSERT_FALSE(idx->ReplaceDocument(doc, entries, t0_));
    }
  }
  struct Results {
    std::vector<std::vector<Entry>> lists;
  };
  auto run = [&]() {
    auto idx = Open();
    Results r;
    for (int q = 0; q < 5; ++q) {
      std::vector<double> query(q % 2 == 0 ? 16 : 8);
      for (double& x : query) x = normal(rng);
      r.lists.push_back(idx->SimilaritySearch(query).value());
    }
    r.lists.push_back(idx->SearchTags({"tag3", "text"}).value());
    r.lists.push_back(idx->GetRelated(Entry{"doc4-2", "doc4", "", {}}).value());
    return r;
  };
  ASSERT_EQ(Copies(), FromJson());
  ASSERT_EQ(Copies().size(), 300u);
  // The same queries every time (the distribution keeps a drawn number of its own).
  auto run_again = [&] {
    rng.seed(5);
    normal.reset();
    return run();
  };
  ASSERT_TRUE(RawRows(file_, "entries_snapshot").empty());
  Results from_summaries = run_again();
  ASSERT_EQ(RawRows(file_, "entries_snapshot").size(), 1u);
  Results from_snapshot = run_again();
  RawExec(file_,
          "DELETE FROM entries_binary; DELETE FROM entries_summary;"
          "DELETE FROM entries_snapshot");
  Results from_json = run_again();
  for (size_t i = 0; i < from_json.lists.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(from_json.lists[i].empty());
    ExpectSameEntries(from_summaries.lists[i], from_json.lists[i]);
    ExpectSameEntries(from_snapshot.lists[i], from_json.lists[i]);
  }
}

// The snapshot is stored when an index that loaded its entries closes, and any write of an
// entry, by this program or another, drops it, so a snapshot never shows entries as they were.
TEST_F(BinaryCopyTest, SnapshotIsMadeByALoadAndDroppedByAnyWriteOfAnEntry) {
  auto snapshots = [&] { return RawRows(file_, "entries_snapshot").size(); };
  auto names = [&](const std::vector<std::string>& tags) {
    auto idx = Open();
    std::vector<Entry> found = idx->SearchTags(tags).value();
    std::vector<std::string> out;
    for (const Entry& e : found) out.push_back(e.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    auto idx = Open();
    ASSERT_FALSE(idx->AddEntry("a", "a", "alpha text", {1, 0}));
    ASSERT_FALSE(idx->AddEntry("b", "a", "beta text", {0, 1}));
  }
  EXPECT_EQ(snapshots(), 0u);
  EXPECT_EQ(names({"text", "zzz"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(snapshots(), 1u);

  struct Write {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> then;  // the entries a search finds afterwards
  } writes[] = {
      {"an entry added by this program",
       [&] {
         ASSERT_FALSE(Open()->AddEntry("c", "c", "gamma text", {1, 1}));
       },
       {"a", "b", "c"}},
      {"an entry written by an older version",
       [&] {
         RawPut(file_, "entries", "b", EncodeEntry(Entry{"b", "a", "beta", {0, 1}}));
       },
       {"a", "c"}},
      {"an entry deleted by another program",
       [&] { RawExec(file_, "DELETE FROM entries WHERE key = x'61'"); },  // the key "a"
       {"c"}},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    w.run();
    EXPECT_EQ(snapshots(), 0u);
    EXPECT_EQ(names({"text", "zzz"}), w.then);  // loaded entry by entry, and the snapshot made anew
    EXPECT_EQ(snapshots(), 1u);
    EXPECT_EQ(names({"text", "zzz"}), w.then);  // from the snapshot
  }
}

// Writes after the load (an indexing pass after the first search) are in the snapshot stored on
// closing, and a load from it finds what a load entry by entry finds.
TEST_F(BinaryCopyTest, SnapshotStoredOnClosingHoldsTheWritesAfterTheLoad) {
  auto similar = [&] {
    auto found = Open()->SimilaritySearch({1, 0.5});
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    return found.value_or(std::vector<Entry>{});
  };
  {
    auto idx = Open();
    ASSERT_FALSE(idx->AddEntry("a", "a", "alpha", {1, 0}));
    ASSERT_FALSE(idx->AddEntry("b", "b", "beta", {0, 1}));
    ASSERT_TRUE(idx->SimilaritySearch({1, 0}).has_value());
  }
  ASSERT_EQ(RawRows(file_, "entries_snapshot").size(), 1u);
  {
    auto idx = Open();
    ASSERT_TRUE(idx->SimilaritySearch({1, 0}).has_value());  // loaded from the snapshot
    ASSERT_FALSE(idx->ReplaceDocument("a", {Entry{"a", "a", "alpha two", {1, 1}}}, Time{}));
    ASSERT_FALSE(idx->AddEntry("c", "c", "gamma", {1, 0.4}));
  }
  ASSERT_EQ(RawRows(file_, "entries_snapshot").size(), 1u);
  const std::vector<Entry> from_snapshot = similar();
  ASSERT_EQ(from_snapshot.size(), 3u);
  EXPECT_EQ(from_snapshot[0].Name, "c");
  EXPECT_EQ(from_snapshot[1].Content, "alpha two");
  RawExec(file_, "DELETE FROM entries_snapshot");
  ExpectSameEntries(from_snapshot, similar());
}

TEST_F(BinaryCopyTest, DamagedSnapshotIsReadEntryByEntryAndMadeAgain) {
  {
    auto idx = Open();
    ASSERT_FALSE(idx->AddEntry("a", "a", "alpha", {1, 0}));
    ASSERT_FALSE(idx->AddEntry("b", "a", "beta", {0, 1}));
  }
  { ASSERT_TRUE(Open()->SimilaritySearch({1, 0}).has_value()); }
  const std::string good = RawRows(file_, "entries_snapshot").at(0).second;
  const std::string damaged[] = {"", good.substr(0, good.size() - 1), "\x07" + good.substr(1),
                                 good + "x"};
  for (const std::string& snapshot : damaged) {
    RawPut(file_, "entries_snapshot", "", snapshot);
    auto idx = Open();
    auto found = idx->SimilaritySearch({0.1, 1});
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ExpectSameEntries(*found, {Entry{"b", "a", "beta", {0, 1}}, Entry{"a", "a", "alpha", {1, 0}}});
    idx.reset();
    EXPECT_EQ(RawRows(file_, "entries_snapshot").at(0).second, good);
  }
}

// An entry that does not decode fails every search; a snapshot, which holds no such failure,
// would hide it.
TEST_F(BinaryCopyTest, NoSnapshotWhileAnEntryDoesNotDecode) {
  { ASSERT_FALSE(Open()->AddEntry("a", "a", "alpha", {1, 0})); }
  RawPut(file_, "entries", "bad", "{not json");
  for (int open = 0; open < 2; ++open) {
    auto idx = Open();
    auto found = idx->SimilaritySearch({1, 0});
    ASSERT_FALSE(found.has_value());
    EXPECT_THAT(found.error().Text(), ::testing::HasSubstr("bad"));
    idx.reset();
    EXPECT_TRUE(RawRows(file_, "entries_snapshot").empty());
  }
}

}  // namespace
}  // namespace mivo::index
