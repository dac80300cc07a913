/*
 * Runs documents through an Indexer over an index kept in a temporary directory, then checks the
 * returned error, the stored entries and the document's checkpoint. A splitter cuts the text into
 * chunks, an embedding callback turns chunk texts into vectors, and the results are read back
 * through the same index the Indexer writes to. An Error tests false on success, so ASSERT_FALSE
 * around Index means that the pass worked. The callbacks here are called from several threads at
 * once, so the fakes guard their state with a mutex. Gate goes further and blocks those threads to
 * make concurrency and cancellation observable.
 */
#include "index/indexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "index/index_helpers.h"
#include "index/log_capture.h"
#include "support/temp_dir.h"

namespace mivo::index {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Names;
using ::testing::UnorderedElementsAre;

// One entry per line, named "<doc>-<line>", all in the document's section.
std::expected<std::vector<Entry>, Error> LineSplitter(const std::string& name,
                                                      const std::string& content) {
  std::vector<Entry> out;
  size_t pos = 0, line = 0;
  // Stopping at the end of the text means a final newline adds no empty chunk: "a\n" gives one
  // entry, "a\n\nb" gives three with an empty one in the middle, and "" gives none.
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) nl = content.size();
    out.push_back(
        Entry{fmt::format("{}-{}", name, line++), name, content.substr(pos, nl - pos), {}});
    pos = nl + 1;
  }
  return out;
}

// Embeds a text as {length, number of 'a'}; fails for texts containing "FAIL". Thread-safe.
class FakeEmbedder {
 public:
  std::expected<std::vector<double>, Error> operator()(const CancelCtx&, const std::string& text) {
    {
      // The lock covers just the insertion, so the scan of the text below runs in parallel.
      std::lock_guard lock(mu_);
      // Recorded before the failure check, so texts that fail count as seen too. Repeated texts
      // collapse in the set, so it shows what was embedded, not how often.
      seen_.insert(text);
    }
    if (text.find("FAIL") != std::string::npos) return std::unexpected(Error::New("server down"));
    return std::vector<double>{double(text.size()),
                               double(std::count(text.begin(), text.end(), 'a'))};
  }
  std::set<std::string> seen() {
    // Returns a copy made under the lock, so the caller can inspect it while workers still insert.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
};

class IndexerTest : public ::testing::Test {
 protected:
  IndexerTest() {
    auto idx = NewIndex(dir_.Join("k.db"), Options{std::chrono::milliseconds(50)});
    EXPECT_TRUE(idx.has_value());
    index_ = *idx;
  }
  EmbedderFunc Embed() {
    // Forwards to the fixture's own fake by pointer, since its mutex makes it impossible to copy
    // and the tests read seen() from that same object. The callback must not outlive the fixture.
    return [this](const CancelCtx& ctx, const std::string& text) { return fake_(ctx, text); };
  }
  std::vector<std::string> AllNames() {
    auto all = index_->SearchTags({});
    EXPECT_TRUE(all.has_value());
    return all ? Names(*all) : std::vector<std::string>{};
  }
  std::optional<Time> CheckpointOf(const std::string& name) {
    // Two layers are unpacked here: a failed lookup also fails the test, while a successful lookup
    // that finds no checkpoint is a normal result and gives nullopt.
    auto cp = index_->GetCheckpoint(name);
    EXPECT_TRUE(cp.has_value());
    if (!cp || !*cp) return std::nullopt;
    return (*cp)->LastModified;
  }

  // Declared before index_ because members are destroyed in reverse order: the fixture lets go of
  // the index before the directory holding its file goes away.
  mivo::testing::TempDir dir_;
  std::shared_ptr<Index> index_;
  FakeEmbedder fake_;
  Time t0_{seconds{1700000000}};
  CancelCtx ctx_;
};

TEST_F(IndexerTest, EmbedsTrimmedTextAndStoresChunksWithCheckpoint) {
  Indexer indexer = NewIndexer(index_, Embed(), LineSplitter);
  ASSERT_FALSE(indexer.Index(ctx_, "d.md", "  aa \n\tbanana\u00a0\nc", t0_));
  EXPECT_THAT(fake_.seen(), UnorderedElementsAre("aa", "banana", "c"));
  auto all = index_->SearchTags({});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (Entry{"d.md-0", "d.md", "  aa ", {2, 2}}));
  EXPECT_EQ((*all)[1], (Entry{"d.md-1", "d.md", "\tbanana\u00a0", {6, 3}}));
  EXPECT_EQ(CheckpointOf("d.md"), t0_);
}

TEST_F(IndexerTest, WithoutSplitterTheDocumentIsOneEntry) {
  Indexer indexer = NewIndexer(index_, Embed(), nullptr);
  ASSERT_FALSE(indexer.Index(ctx_, "notes.txt", "a\nb", t0_));
  auto all = index_->SearchTags({});
  ASSERT_TRUE(all.has_value());
  // With no splitter the entry takes the document's name, has an empty section and keeps the
  // newline in its text, hence length 3 and one 'a'.
  EXPECT_THAT(*all, ElementsAre(Entry{"notes.txt", "", "a\nb", {3, 1}}));
}

TEST_F(IndexerTest, FailedChunksLeaveTheDocumentUnrecordedAndTheStoreUnchanged) {
  Indexer indexer = NewIndexer(index_, Embed(), LineSplitter);
  // This pass succeeds and leaves checkpoint t0_, the value that must still be there after the
  // failing pass.
  ASSERT_FALSE(indexer.Index(ctx_, "d.md", "one\ntwo", t0_));

  // A changed version: its old chunks go, and the new one cannot be fully embedded.
  ASSERT_TRUE(indexer.InvalidateCheckpointBefore("d.md", t0_ + seconds{1}).value_or(false));
  // Opened after the first pass, so the captured lines belong to the failing one. They are
  // compared in any order because the workers finish in any order.
  testing::LogCapture log;
  // Chunks 1 and 3 fail, while "one" and "three" embed well. Even those two must not be stored,
  // since a partly stored document would look complete to a search.
  Error err = indexer.Index(ctx_, "d.md", "one\nFAIL here\nthree\nFAIL again", t0_ + seconds{1});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("2 of 4 chunks not embedded"));
  EXPECT_THAT(err.Text(), HasSubstr("server down"));
  EXPECT_THAT(log.Lines(),
              UnorderedElementsAre("embed d.md-1: server down", "embed d.md-3: server down"));
  EXPECT_TRUE(AllNames().empty());
  EXPECT_EQ(CheckpointOf("d.md"), t0_);
  // So the next pass tries it again.
  EXPECT_TRUE(indexer.InvalidateCheckpointBefore("d.md", t0_ + seconds{1}).value_or(false));
}

TEST_F(IndexerTest, EveryEmbeddingFailingStoresNoCheckpoint) {
  Indexer indexer = NewIndexer(
      index_,
      [](const CancelCtx&, const std::string&) -> std::expected<std::vector<double>, Error> {
        return std::vector<double>{};  // a server answering with no vector
      },
      LineSplitter);
  // An empty vector comes back as a value, not as an error, and must still count as a failed
  // chunk: three lines, so "3 of 3".
  Error err = indexer.Index(ctx_, "d.md", "a\nb\nc", t0_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("3 of 3 chunks not embedded"));
  EXPECT_TRUE(AllNames().empty());
  EXPECT_EQ(CheckpointOf("d.md"), std::nullopt);
}

TEST_F(IndexerTest, ReindexingLeavesNoStaleChunks) {
  Indexer indexer = NewIndexer(index_, Embed(), LineSplitter);
  ASSERT_FALSE(indexer.Index(ctx_, "d.md", "1\n2\n3", t0_));
  // This name begins with "d.md", so removing the old chunks of "d.md" by a bare name prefix would
  // wrongly take this document's chunk as well.
  ASSERT_FALSE(indexer.Index(ctx_, "d.md.txt", "x", t0_));
  // Shrinks the document from three chunks to one. Overwriting by name would replace d.md-0 but
  // leave d.md-1 and d.md-2 behind.
  ASSERT_FALSE(indexer.Index(ctx_, "d.md", "1", t0_ + seconds{1}));
  EXPECT_THAT(AllNames(), ElementsAre("d.md-0", "d.md.txt-0"));
  EXPECT_EQ(CheckpointOf("d.md"), t0_ + seconds{1});
}

TEST_F(IndexerTest, SplitterErrorIsReturned) {
  Indexer indexer = NewIndexer(
      index_, Embed(),
      [](const std::string&, const std::string&) -> std::expected<std::vector<Entry>, Error> {
        return std::unexpected(Error::New("cannot split"));
      });
  Error err = indexer.Index(ctx_, "d.md", "x", t0_);
  // Compared for equality, so the splitter's message must arrive with nothing added to it.
  EXPECT_EQ(err.Text(), "cannot split");
  EXPECT_EQ(CheckpointOf("d.md"), std::nullopt);
}

TEST_F(IndexerTest, EmptyDocumentIsRecordedWithoutEmbedding) {
  Indexer indexer = NewIndexer(index_, Embed(), LineSplitter);
  // LineSplitter returns no chunks here, which is a success and not a failure: the checkpoint is
  // still written.
  ASSERT_FALSE(indexer.Index(ctx_, "empty.md", "", t0_));
  EXPECT_TRUE(fake_.seen().empty());
  EXPECT_EQ(CheckpointOf("empty.md"), t0_);
}

// Holds every embedding until `want` calls are inside at once (or the context ends).
class Gate {
 public:
  explicit Gate(size_t want) : want_(want) {}
  std::expected<std::vector<double>, Error> Embed(const CancelCtx& ctx) {
    std::unique_lock lock(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    // Once set, this stays set. With 10 wanted and 25 chunks, the first ten calls wait for one
    // another and the later ones pass straight through.
    if (inside_ >= want_) open_ = true;
    // Blocked embeddings and AwaitEntered wait on the same condition variable for different
    // things, so waking a single waiter could pick the wrong one.
    cv_.notify_all();
    // Returns when the gate opens or a stop is requested. Waiting with a stop token is what
    // condition_variable_any offers over the plain condition_variable.
    cv_.wait(lock, ctx.StopToken(), [&] { return open_; });
    --inside_;
    // Still closed after the wait means that the context ended it. If the gate has opened as well,
    // the call counts as a success.
    if (!open_) return std::unexpected(ctx.Err());
    return std::vector<double>{1};
  }
  size_t peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  // Waits until some call is inside.
  void AwaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t want_, inside_ = 0, peak_ = 0;
  bool open_ = false;
};

TEST_F(IndexerTest, TenWorkersEmbedAtOnce) {
  Gate gate(kEmbedWorkers);
  // A safety net so that too few workers fail the test instead of hanging it.
  CancelCtx ctx = ctx_.WithTimeout(std::chrono::seconds(30));
  Indexer indexer = NewIndexer(
      index_, [&](const CancelCtx& c, const std::string&) { return gate.Embed(c); }, LineSplitter);
  std::string doc;
  // The text ends in a newline, so this makes exactly 25 chunks, enough to fill the workers and
  // leave some over.
  for (int i = 0; i < 25; ++i) doc += fmt::format("line {}\n", i);
  ASSERT_FALSE(indexer.Index(ctx, "d.md", doc, t0_));
  // Too few calls at once would never open the gate, and a higher peak would mean more calls in
  // parallel than kEmbedWorkers allows.
  EXPECT_EQ(gate.peak(), kEmbedWorkers);
  auto stored = index_->GetRelated(Entry{"d.md", "d.md", "", {}});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 25u);
}

TEST_F(IndexerTest, CancellationEndsAHungEmbedding) {
  Gate gate(1000);  // never opens by itself
  CancelCtx ctx = ctx_.WithCancel();
  Indexer indexer = NewIndexer(
      index_, [&](const CancelCtx& c, const std::string&) { return gate.Embed(c); }, LineSplitter);
  // Cancels only after a call is blocked inside the gate, so the test covers interrupting a
  // running embedding, not refusing to start. Declared after gate and ctx, the thread is joined
  // before either is destroyed.
  std::jthread canceller([&] {
    gate.AwaitEntered();
    ctx.Cancel();
  });
  std::string doc;
  for (int i = 0; i < 40; ++i) doc += "chunk\n";
  Error err = indexer.Index(ctx, "d.md", doc, t0_);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_TRUE(AllNames().empty());
  EXPECT_EQ(CheckpointOf("d.md"), std::nullopt);
}

}  // namespace
}  // namespace mivo::index
