/*
 * Runs the index through its public calls against a real file: opening and locking, the stored
 * JSON, invalidation by checkpoint, the three kinds of search, and use from several threads. Tests
 * open the file through the fixture and read or plant raw rows only while they hold no index open.
 * What a document's checkpoint says decides whether its entries are deleted, so tests that expect
 * a deletion first store a checkpoint and then invalidate with a later time. The lock tests need a
 * real second program, which this binary becomes by starting itself again. Expected rankings are
 * computed here from exact cosine scores and compared with what the search returns.
 */
#include "index/index.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "index/index_helpers.h"
#include "index/log_capture.h"
#include "index/raw_file.h"
#include "index/similarity.h"
#include "index/store.h"
#include "support/pipes.h"
#include "support/temp_dir.h"

namespace mivo::index {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::kQuickLock;
using testing::LogCapture;
using testing::Names;
using testing::RawPut;
using testing::RawRows;
using ::testing::UnorderedElementsAre;

// Each test gets a directory and file path of its own, but no index is opened until it calls Open,
// so a test can close the file, alter it and open it again.
class IndexTest : public ::testing::Test {
 protected:
  // A failed open is recorded as a test failure and gives null, so a test that goes on to use the
  // handle relies on the open having worked. The tests hold the sole handle, and dropping it
  // closes the index and releases its lock.
  std::shared_ptr<Index> Open() {
    auto idx = NewIndex(file_, kQuickLock);
    EXPECT_TRUE(idx.has_value()) << idx.error().Text();
    return idx.value_or(nullptr);
  }

  // Must stay ahead of file_, whose initialiser calls it.
  mivo::testing::TempDir dir_;
  std::string file_ = dir_.Join("knowledge.db");
  // 1700000000 seconds is 2023-11-14T22:13:20Z, the instant written out in the expected JSON and
  // log lines.
  Time t0_{seconds{1700000000}};
};

TEST_F(IndexTest, CreatesOwnerOnlyFileWithBothBuckets) {
  // The handle is a temporary that dies with this statement, so the raw reads below find the file
  // closed.
  ASSERT_NE(Open(), nullptr);
  EXPECT_TRUE(RawRows(file_, "entries").empty());
  EXPECT_TRUE(RawRows(file_, "checkpoints").empty());

  mode_t umask = ::umask(022);  // the usual one, which would leave files readable by all
  auto idx = Open();
  ASSERT_NE(idx, nullptr);
  ASSERT_FALSE(idx->AddEntry("a", "a", "text", {1}));
  ASSERT_FALSE(idx->AddCheckpoint("a", t0_));
  // The file and whatever the store keeps beside it (its journal) are the owner's alone.
  int files = 0;
  // Listed while the index is still open and has just written, so that files kept beside the
  // database are seen too.
  for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
    struct stat st {};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    // Under a umask of 022 a file created with 0666 would end up 0644, so 0600 has to come from
    // the index itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
    ++files;
  }
  // Keeps the loop from passing by finding nothing to check.
  EXPECT_GE(files, 1);
  ::umask(umask);
}

TEST_F(IndexTest, OpenFailuresNameTheFile) {
  // Opening does not create missing parent directories; it fails, and the error carries the whole
  // path.
  std::string missing_dir = dir_.Join("no/such/dir/k.db");
  auto idx = NewIndex(missing_dir, kQuickLock);
  ASSERT_FALSE(idx.has_value());
  EXPECT_THAT(idx.error().Text(), HasSubstr(missing_dir));

  // A foreign file is reported and left as it was.
  std::string foreign = dir_.Write("notes.db", std::string(4096, 'x'));
  auto bad = NewIndex(foreign, kQuickLock);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr(foreign));
  EXPECT_THAT(bad.error().Text(), HasSubstr("not a database"));
  EXPECT_EQ(dir_.Read("notes.db"), std::string(4096, 'x'));
}

// A second instance in the directory of a running one exited with "database is locked".
TEST_F(IndexTest, RegressionSecondOpenFailedAndNowReadsWhatTheFirstWrote) {
  auto first = Open();
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(first->AddEntry("a", "a", "kept", {1}));
  // The lock is held by the first index, so this open waits only the short time of kQuickLock and
  // then succeeds as a reader instead of failing.
  auto second = NewIndex(file_, kQuickLock);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_FALSE(first->ReadOnly());
  EXPECT_TRUE((*second)->ReadOnly());
  auto seen = (*second)->GetRelated(Entry{"a", "a", "", {}});
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  EXPECT_THAT(Names(*seen), ElementsAre("a"));
  // An Error is true when something went wrong; Is tells the read-only refusal apart from other
  // failures.
  Error refused = (*second)->AddEntry("b", "b", "not written", {1});
  EXPECT_TRUE(Is(refused, ErrIndexReadOnly)) << refused.Text();
  // The writer goes on writing while the reader has the file open.
  ASSERT_FALSE(first->AddEntry("c", "c", "written", {1}));
  // Resets the handle inside the result, closing the reader before the writer goes.
  second->reset();

  first.reset();  // releases the lock; the data stays
  auto again = Open();
  ASSERT_NE(again, nullptr);
  auto related = again->GetRelated(Entry{"a", "a", "", {}});
  ASSERT_TRUE(related.has_value());
  EXPECT_THAT(Names(*related), ElementsAre("a"));
}

TEST_F(IndexTest, AnotherProcessOpensTheFileReadOnly) {
  auto first = Open();
  ASSERT_NE(first, nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through the pipe because a failed expectation in it would not reach the
  // parent's results. It leaves with _exit so that it runs no destructors of the objects it
  // inherited, such as the parent's index and temporary directory.
  if (pid == 0) {
    ::close(fds[0]);
    auto idx = NewIndex(file_, kQuickLock);
    std::string text = !idx ? idx.error().Text() : (*idx)->ReadOnly() ? "read-only" : "writer";
    ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(n < 0 ? 2 : 0);
  }
  ::close(fds[1]);
  // Reading ends only when every write end is closed, which is why the parent closes its own
  // first. Reading before waiting also means the child cannot block on a full pipe.
  std::string text = mivo::testing::ReadToEnd(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_EQ(text, "read-only");
}

// Started again with kOpenIndexVar set, this test program is the second program of a lock test:
// it opens the index named there, prints what came of it and exits before any test runs.
constexpr const char* kOpenIndexVar = "MIVO_TEST_OPEN_INDEX";

// Does nothing in a normal run, where the variable is unset. gtest sets up global environments
// before the first test, which is what lets the second program finish without running any.
class SecondProgram : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* file = std::getenv(kOpenIndexVar);
    if (file == nullptr) return;
    auto idx = NewIndex(file, kQuickLock);
    std::string text = !idx                 ? idx.error().Text()
                       : (*idx)->ReadOnly() ? "opened read-only"
                                            : "opened";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // _Exit does not flush stdio buffers, so without this the text could be lost. The exit status
    // is 0 even when the open failed: the caller judges by the text.
    std::fflush(stdout);
    std::_Exit(0);
  }
};
// Registered during static initialisation, before main runs the tests. gtest owns the object and
// deletes it; the pointer exists only to have an initialiser that makes the call.
const auto* const kSecondProgram = ::testing::AddGlobalTestEnvironment(new SecondProgram);

// Runs this test program again, as a program of its own, to open `file`; what it printed.
std::string OpenFromAnotherProgram(const std::string& file) {
  std::string var = std::string(kOpenIndexVar) + "=" + file;
  // Ours goes first so that getenv finds it before any inherited one of the same name. The entries
  // are bare pointers, so var must stay alive until execve. All of this is built before the fork,
  // leaving the child just dup2, execve and _exit.
  std::vector<char*> env = {var.data()};
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  // argv carries no gtest flags, so a filter given to this run is not handed on.
  char name[] = "index_test";
  char* argv[] = {name, nullptr};
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execve("/proc/self/exe", argv, env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text = mivo::testing::ReadToEnd(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // 127 here means that execve failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

TEST_F(IndexTest, ClosingAnotherDescriptorOfTheFileDoesNotLoseTheLock) {
  auto first = Open();
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(first->AddEntry("a", "a", "kept", {1}));
  // What a tool reading the project's files does: open and close the file. It drops every POSIX
  // lock this process holds on it.
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // gtest prints lines of its own before the environment is set up, so only the end is compared.
  // The leading newline ties the match to the whole last line.
  EXPECT_THAT(OpenFromAnotherProgram(file_), ::testing::EndsWith("\nopened read-only"));
  ASSERT_FALSE(first->AddEntry("b", "b", "also kept", {1}));

  first.reset();
  // With the writer gone the same program opens the file for writing, which shows that the lock
  // alone made it a reader before.
  EXPECT_THAT(OpenFromAnotherProgram(file_), ::testing::EndsWith("\nopened"));
}

// Keys sort as unsigned bytes: "B" is 0x42, "b" is 0x62 and the accented letter starts with 0xc3.
// Compared as signed chars, that last one would come first.
TEST_F(IndexTest, StoresSpecifiedJsonInKeyByteOrder) {
  auto idx = Open();
  ASSERT_FALSE(idx->AddEntry("b", "p", "second", {0.25, -1}));
  ASSERT_FALSE(idx->AddEntry("\xc3\xa9", "p", "high byte", {}));
  ASSERT_FALSE(idx->AddEntry("B", "p", "upper", {}));
  // Writing an existing key replaces its value, so four calls leave three rows.
  ASSERT_FALSE(idx->AddEntry("b", "p", "replaced", {0.5}));
  ASSERT_FALSE(idx->AddCheckpoint("docs/a.md", t0_ + nanoseconds{100}));
  idx.reset();

  auto rows = RawRows(file_, "entries");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, "B");
  EXPECT_EQ(rows[1].first, "b");
  EXPECT_EQ(rows[1].second, R"({"Name":"b","Parent":"p","Content":"replaced","Vector":[0.5]})");
  EXPECT_EQ(rows[2].first, "\xc3\xa9");
  // An empty vector is stored as null, not as an empty array, and non-ASCII text is stored as it
  // is, without escapes.
  EXPECT_EQ(rows[2].second,
            "{\"Name\":\"\xc3\xa9\",\"Parent\":\"p\",\"Content\":\"high byte\",\"Vector\":null}");
  auto cps = RawRows(file_, "checkpoints");
  ASSERT_EQ(cps.size(), 1u);
  // The fraction drops its trailing zeros: 100 nanoseconds becomes .0000001.
  EXPECT_EQ(cps[0].second,
            R"({"name":"docs/a.md","last_modified":"2023-11-14T22:13:20.0000001Z"})");
}

TEST_F(IndexTest, AddEntryRejectsNonFiniteVector) {
  auto idx = Open();
  // JSON has no number for NaN or infinity, so both are refused and nothing is stored.
  Error err = idx->AddEntry("n", "p", "c", {1, std::nan("")});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("non-finite"));
  EXPECT_TRUE(idx->AddEntry("n", "p", "c", {1, INFINITY}));
  // With no tags every entry qualifies, which makes this call a handy listing of a small index;
  // tag search returns at most maxResults entries.
  auto all = idx->SearchTags({});
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

TEST_F(IndexTest, InvalidateNeverIndexedDocument) {
  auto idx = Open();
  ASSERT_FALSE(idx->AddEntry("docs/new.md-0", "docs/new.md", "left over", {1}));
  LogCapture log;
  // True means that the document needs indexing. With no checkpoint there is no time to compare,
  // so the entries are left alone and no checkpoint is written either.
  auto r = idx->InvalidateCheckpointBefore("docs/new.md", t0_);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_THAT(log.Lines(),
              ElementsAre("docs/new.md not invalidated, but we need to add the checkpoint"));
  auto cp = idx->GetCheckpoint("docs/new.md");
  ASSERT_TRUE(cp.has_value());
  // The outer value says the read worked; the inner one is empty because there is no checkpoint.
  EXPECT_FALSE(cp->has_value());
  auto kept = idx->SearchTags({});
  ASSERT_TRUE(kept.has_value());
  EXPECT_THAT(Names(*kept), ElementsAre("docs/new.md-0"));
}

TEST_F(IndexTest, InvalidateComparesInstantsAndDeletesOnlyWhenOlder) {
  auto idx = Open();
  ASSERT_FALSE(idx->AddCheckpoint("a.md", t0_));
  ASSERT_FALSE(idx->AddEntry("a.md-0", "a.md", "one", {1}));
  // Its parent is its own key and not "a.md", yet it goes with the document below, so deletion
  // cannot rest on the parent being the document's name.
  ASSERT_FALSE(idx->AddEntry("a.md# H-1", "a.md# H-1", "# H", {1}));

  // The comparison is strict: an equal or earlier time keeps everything, and one nanosecond later
  // is enough to delete.
  for (Time same : {t0_, t0_ - nanoseconds{1}}) {
    auto r = idx->InvalidateCheckpointBefore("a.md", same);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
  auto kept = idx->SearchTags({});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 2u);

  LogCapture log;
  auto r = idx->InvalidateCheckpointBefore("a.md", t0_ + nanoseconds{1});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // Deleted in key order, where '#' (0x23) comes before '-' (0x2d).
  EXPECT_THAT(log.Lines(),
              ElementsAre("checkpoint invalidated because of lastmodified 2023-11-14T22:13:20Z < "
                          "2023-11-14T22:13:20.000000001Z",
                          "deleting a.md# H-1", "deleting a.md-0"));
  // The checkpoint stays until the next one replaces it.
  auto cp = idx->GetCheckpoint("a.md");
  ASSERT_TRUE(cp.has_value() && cp->has_value());
  EXPECT_EQ((*cp)->LastModified, t0_);
  auto all = idx->SearchTags({});
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

// Neither the prefix "a.md" nor "a.md-" is enough to pick a document's entries: the first also
// matches "a.md.txt-0" and the second "a.md-1.md-0". Of the seven entries, "a.md-0", "a.md# T-1"
// and "a.md-1" must go and four stay.
TEST_F(IndexTest, InvalidatingADocumentKeepsEntriesOfLongerNamedDocuments) {
  auto idx = Open();
  for (const char* doc : {"a.md", "a.md.txt", "a.md-1.md"}) {
    ASSERT_FALSE(idx->AddCheckpoint(doc, t0_));
    ASSERT_FALSE(idx->AddEntry(std::string(doc) + "-0", doc, "body", {1}));
    ASSERT_FALSE(idx->AddEntry(std::string(doc) + "# T-1", doc, "# T", {1}));
  }
  ASSERT_FALSE(idx->AddEntry("a.md-1", "a.md", "body", {1}));

  auto r = idx->InvalidateCheckpointBefore("a.md", t0_ + seconds{1});
  ASSERT_TRUE(r.has_value() && *r);
  auto all = idx->SearchTags({});
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(Names(*all),
              UnorderedElementsAre("a.md-1.md# T-1", "a.md-1.md-0", "a.md.txt# T-1", "a.md.txt-0"));
}

TEST_F(IndexTest, CorruptCheckpointIsAnErrorAndDeletesNothing) {
  // Creates the tables and closes again, so that raw rows can be put in.
  ASSERT_NE(Open(), nullptr);
  RawPut(file_, "checkpoints", "a.md", "{not json");
  RawPut(file_, "entries", "a.md-0", R"({"Name":"a.md-0","Parent":"a.md","Content":"x"})");
  auto idx = Open();
  // An unreadable checkpoint is not taken for a missing one: the call fails, naming the document,
  // before it deletes anything.
  auto r = idx->InvalidateCheckpointBefore("a.md", t0_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("a.md"));
  auto all = idx->SearchTags({});
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(Names(*all), ElementsAre("a.md-0"));
}

// Holds one index open for the whole test. idx_ can call Open in its initialiser because the base
// class, with the file path, is built first.
class SearchTest : public IndexTest {
 protected:
  // A failed assertion here returns from this helper only; the test is marked failed but goes on.
  void Add(const std::string& name, const std::string& content, std::vector<double> vec = {}) {
    ASSERT_FALSE(idx_->AddEntry(name, "p", content, vec));
  }
  std::shared_ptr<Index> idx_ = Open();
};

TEST_F(SearchTest, TagThresholdAndOrder) {
  Add("e1", "alpha only a");
  Add("e2", "a b here");
  Add("e3", "none of them");
  Add("e4", "a b c all");
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> names;  // in order where counts differ
  } cases[] = {
      // One tag: threshold 0, every entry qualifies.
      {{"x"}, {"e1", "e2", "e3", "e4"}},
      // Three tags: one occurrence suffices, more tags first.
      {{"a", "b", "c"}, {"e4", "e2", "e1"}},
      // Two tags: one of them suffices.
      {{"b", "zzz"}, {"e2", "e4"}},
      // A tag given twice counts twice; an empty tag occurs everywhere.
      {{"c", "c", ""}, {"e4", "e1", "e2", "e3"}},
      // Case-sensitive.
      {{"A", "B", "C"}, {}},
  };
  // For a, b and c the counts are 3 for e4, 2 for e2, 1 for e1 and 0 for e3, which drops out.
  // Equal counts come back in key order, as e2 and e4 do for "b".
  for (const Case& c : cases) {
    auto found = idx_->SearchTags(c.tags);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(Names(*found), c.names) << ::testing::PrintToString(c.tags);
  }
}

TEST_F(SearchTest, TagSearchReturnsAtMostTenAndLogsCounts) {
  // A tag counts once per entry however often it occurs, so "k k" scores 1 like "k" and e00 leads
  // by key order alone.
  for (int i = 0; i < 15; ++i) Add(fmt::format("e{:02}", i), i < 3 ? "k k" : "k");
  LogCapture log;
  auto found = idx_->SearchTags({"k", "zz"});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), maxResults);
  auto lines = log.Lines();
  // One line for each entry returned, not for all fifteen that matched.
  ASSERT_EQ(lines.size(), maxResults);
  EXPECT_EQ(lines[0], "found e00 with 1 common tags");
}

TEST_F(SearchTest, SimilarityScoresOnlyVectorsOfTheQueryLength) {
  Add("same", "", {1, 0});
  Add("opposite", "", {-1, 0});
  Add("diagonal", "", {1, 1});
  Add("zeros", "", {0, 0});
  Add("longer", "", {1, 0, 0});
  Add("none", "");
  LogCapture log;
  // The query's length does not affect the score: {2, 0} against {1, 1} gives 2 / (2 * sqrt(2)),
  // about 0.7071. A zero vector scores 0 and so ranks above an opposite one, while vectors of
  // another length, or none, are left out.
  auto found = idx_->SimilaritySearch({2, 0});
  ASSERT_TRUE(found.has_value());
  EXPECT_THAT(Names(*found), ElementsAre("same", "diagonal", "zeros", "opposite"));
  EXPECT_THAT(log.Lines(), ElementsAre("found same with 1 score",
                                       "found diagonal with "
                                       "0.7071067811865475 score",
                                       "found zeros with 0 score", "found opposite with -1 score"));

  auto empty = idx_->SimilaritySearch({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "vector is empty");
}

TEST_F(SearchTest, SimilarityReturnsTheTenBest) {
  // The score is 1 / sqrt(1 + (0.1 * i)^2), which falls as i grows, so the first ten names are the
  // ten best.
  for (int i = 0; i < 30; ++i) Add(fmt::format("e{:02}", i), "", {1, i * 0.1});
  auto found = idx_->SimilaritySearch({1, 0});
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(fmt::format("e{:02}", i));
  EXPECT_EQ(Names(*found), want);
}

TEST_F(SearchTest, SimilarityMatchesAnExactRankingOfEveryEntry) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> dist;
  const size_t dim = 40;
  std::vector<double> query(dim);
  for (double& x : query) x = dist(rng);
  std::vector<Entry> all;
  for (int i = 0; i < 300; ++i) {
    std::vector<double> v(dim);
    for (double& x : v) x = dist(rng);
    // Each special kind turns up six times among the 300, so exact and near copies of the query
    // compete for the ten places. The comma in the lines below keeps both changes under the one
    // if.
    if (i % 50 == 0) v = query;                               // exact ties
    if (i % 50 == 1) v = query, v[0] += 1e-9;                 // within the approximation's error
    if (i % 50 == 2) v = query, v[1] *= 1e160;                // too large to approximate
    if (i % 50 == 3) v.assign(dim, 0);                        // zero vector
    if (i % 50 == 4) v = query, v[0] = -v[0], v[2] += 1e-12;  // near but not tied
    // Zero-padded numbers make key order the same as index order, which the tie-breaking below
    // relies on.
    all.push_back(Entry{fmt::format("e{:03}", i), "p", "", v});
  }
  ASSERT_FALSE(idx_->ReplaceDocument("e", all, t0_));

  // Besides the query itself, an ordinary random vector and one of the altered copies are searched
  // for.
  for (const std::vector<double>& q : {query, all[7].Vector, all[4].Vector}) {
    std::vector<std::pair<double, size_t>> exact;
    for (size_t i = 0; i < all.size(); ++i) {
      auto [score, ok] = CosineSimilarity(q, all[i].Vector);
      ASSERT_TRUE(ok);
      // Scores are negated so that an ascending sort puts the best first, with ties going to the
      // lower index. A NaN would break the ordering that sort needs, so it becomes -INFINITY and
      // ranks ahead of every real score.
      exact.push_back({std::isnan(score) ? -INFINITY : -score, i});
    }
    std::sort(exact.begin(), exact.end());
    std::vector<std::string> want;
    for (size_t k = 0; k < maxResults; ++k) want.push_back(all[exact[k].second].Name);
    auto found = idx_->SimilaritySearch(q);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(Names(*found), want);
  }
}

// Entries whose scores lie closer together than the approximations can tell apart: the search
// must still return exactly the best by exact score, in their order.
TEST_F(SearchTest, SimilarityRanksEntriesCloserThanTheApproximationCanTell) {
  std::mt19937_64 rng(8);
  std::normal_distribution<double> dist;
  const size_t dim = 96;
  std::vector<double> query(dim);
  for (double& x : query) x = dist(rng);
  int doc = 0;
  // Noise of relative size s gives a cosine near 1 / sqrt(1 + s^2): about 0.96 for 0.3 but
  // 0.9999955 for 0.003, where the 200 scores crowd together. Earlier documents stay in the index
  // as further candidates.
  for (double spread : {0.3, 0.1, 0.03, 0.01, 0.003}) {
    SCOPED_TRACE(spread);
    std::vector<Entry> all;
    for (int i = 0; i < 200; ++i) {
      std::vector<double> v = query;
      for (double& x : v) x += dist(rng) * spread;
      all.push_back(Entry{fmt::format("d{}-{:03}", doc, i), "p", "", v});
    }
    ASSERT_FALSE(idx_->ReplaceDocument(fmt::format("d{}", doc++), all, t0_));
    // Each document lies nearer the query than those before it: the best are all its own.
    std::vector<std::pair<double, std::string>> exact;
    // The name is the second key, so equal scores fall back to key order as in the search.
    for (const Entry& e : all) exact.push_back({-CosineSimilarity(query, e.Vector).first, e.Name});
    std::sort(exact.begin(), exact.end());
    std::vector<std::string> want;
    for (size_t k = 0; k < maxResults; ++k) want.push_back(exact[k].second);
    auto found = idx_->SimilaritySearch(query);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(Names(*found), want);
  }
}

TEST_F(SearchTest, RelatedIsTheWholeSectionInKeyOrder) {
  ASSERT_FALSE(idx_->AddEntry("d.md# A-0", "d.md# A-0", "# A", {}));
  ASSERT_FALSE(idx_->AddEntry("d.md# A-0-1", "d.md# A-0", "body", {}));
  ASSERT_FALSE(idx_->AddEntry("d.md# A-0-3", "d.md# A-0", "| row |", {}));
  ASSERT_FALSE(idx_->AddEntry("d.md# B-5", "d.md# B-5", "# B", {}));
  ASSERT_FALSE(idx_->AddEntry("d.md# B-5-6", "d.md# B-5", "other", {}));
  for (const Entry& root :
       {Entry{"d.md# A-0", "d.md# A-0", "", {}}, Entry{"d.md# A-0-3", "d.md# A-0", "", {}}}) {
    // The section is found by the Parent given, not the Name: the second root is a child entry and
    // still yields the heading, which is its own parent.
    auto related = idx_->GetRelated(root);
    ASSERT_TRUE(related.has_value());
    EXPECT_THAT(Names(*related), ElementsAre("d.md# A-0", "d.md# A-0-1", "d.md# A-0-3"))
        << root.Name;
  }
}

TEST_F(SearchTest, SearchesSeeEveryLaterWrite) {
  Add("a-0", "apple", {1, 0});
  auto first = idx_->SearchTags({"apple"});
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(Names(*first), ElementsAre("a-0"));

  // The first search has already read the entries, so from here on each write must also reach
  // whatever that search kept.
  Add("a-1", "apple pie", {0, 1});
  Add("a-0", "pear", {1, 0});
  auto second = idx_->SimilaritySearch({0, 1});
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].Name, "a-1");
  EXPECT_EQ((*second)[1].Content, "pear");

  // Without a checkpoint the invalidation would answer true but delete nothing.
  ASSERT_FALSE(idx_->AddCheckpoint("a", t0_));
  // value_or(false) makes an error fail the assertion just as a refusal would.
  ASSERT_TRUE(idx_->InvalidateCheckpointBefore("a", t0_ + seconds{1}).value_or(false));
  auto third = idx_->SearchTags({"apple"});
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->empty());

  ASSERT_FALSE(idx_->ReplaceDocument("a", {Entry{"a-9", "a", "new", {1, 1}}}, t0_ + seconds{1}));
  auto fourth = idx_->SimilaritySearch({1, 1});
  ASSERT_TRUE(fourth.has_value());
  EXPECT_THAT(Names(*fourth), ElementsAre("a-9"));
}

TEST_F(IndexTest, UndecodableEntryFailsSearchesUntilItsDocumentIsInvalidated) {
  {
    auto idx = Open();
    ASSERT_FALSE(idx->AddEntry("good-0", "good", "fine", {1}));
    // Needed for the invalidation further down to delete the damaged row.
    ASSERT_FALSE(idx->AddCheckpoint("bad.md", t0_));
  }
  RawPut(file_, "entries", "bad.md-0", "\x01garbage");
  auto idx = Open();
  auto tags = idx->SearchTags({"fine"});
  ASSERT_FALSE(tags.has_value());
  EXPECT_THAT(tags.error().Text(), HasSubstr("bad.md-0"));
  EXPECT_FALSE(idx->SimilaritySearch({1}).has_value());
  // The damaged entry belongs to another parent, and still this call fails instead of returning a
  // partial answer.
  EXPECT_FALSE(idx->GetRelated(Entry{"good-0", "good", "", {}}).has_value());

  // Deletion works on a value that does not decode, so invalidating its document is a way to make
  // searches work again.
  ASSERT_TRUE(idx->InvalidateCheckpointBefore("bad.md", t0_ + seconds{1}).value_or(false));
  auto after = idx->SearchTags({"fine"});
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_THAT(Names(*after), ElementsAre("good-0"));
}

TEST_F(IndexTest, ReplaceDocumentIsAllOrNothing) {
  auto idx = Open();
  ASSERT_FALSE(idx->ReplaceDocument(
      "d.md", {Entry{"d.md-0", "d.md", "a", {1}}, Entry{"d.md-1", "d.md", "b", {1}}}, t0_));
  // The first entry is valid and the NaN in the second fails the call. The old text of "d.md-0",
  // the entry "d.md-1" missing from the new list, and the old checkpoint must all survive.
  Error err = idx->ReplaceDocument(
      "d.md", {Entry{"d.md-0", "d.md", "x", {1}}, Entry{"d.md-2", "d.md", "y", {NAN}}},
      t0_ + seconds{1});
  ASSERT_TRUE(err);
  auto all = idx->SearchTags({});
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(Names(*all), ElementsAre("d.md-0", "d.md-1"));
  EXPECT_EQ((*all)[0].Content, "a");
  auto cp = idx->GetCheckpoint("d.md");
  ASSERT_TRUE(cp.has_value() && cp->has_value());
  EXPECT_EQ((*cp)->LastModified, t0_);
}

TEST_F(IndexTest, ConcurrentWritesAndSearches) {
  auto idx = Open();
  std::atomic<bool> failed = false;
  std::vector<std::jthread> threads;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        if (idx->AddEntry(fmt::format("w{}-{}", w, i), "p", "text", {1, double(i)})) failed = true;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto s = idx->SimilaritySearch({1, 2});
        auto t = idx->SearchTags({"text"});
        // Searches overlap the writes, so how many entries they find is open; only success and the
        // upper limit can be checked.
        if (!s || !t || s->size() > maxResults) failed = true;
      }
    });
  }
  // Destroying a jthread joins it, so every write is done before the flag and the count are read.
  threads.clear();
  EXPECT_FALSE(failed);
  // GetRelated is not cut to maxResults, so it can count all 4 * 25 entries.
  auto all = idx->GetRelated(Entry{"", "p", "", {}});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 100u);
}

}  // namespace
}  // namespace mivo::index
