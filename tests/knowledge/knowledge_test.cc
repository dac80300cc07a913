/*
 * Checks how Markdown is split into named entries, how found entries are joined into one context
 * text, and how a KnowledgeDB indexes a project directory and searches it. The splitter and
 * assembler tests are pure text in, text out. The others write files into a temporary root, open a
 * database over it and run Index, then judge the pass by what reached the shared WordEmbeddings
 * object: its call count, its texts or its callback. That object stays reachable after Open, so a
 * test can make it fail or observe it between two passes of the same database.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "knowledge/knowledge_db.h"
#include "knowledge/md_splitter.h"
#include "support/temp_dir.h"
#include "support/word_embeddings.h"

namespace mivo::knowledge {
namespace {

using mivo::testing::TempDir;
using mivo::testing::WordEmbeddings;
using ::testing::ElementsAre;

// Renders each entry as "name <parent>", so one list comparison covers the order, the names and
// the grouping.
std::vector<std::string> Names(const std::vector<index::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name + " <" + e.Parent + ">");
  return out;
}

TEST(MdSplitterTest, HeadingsBodiesAndTables) {
  std::string doc =
      "intro line\n"          // 0
      "\n"                    // 1
      "# Setup\n"             // 2
      "a\nb\nc\nd\ne\nf\n"    // 3-8
      "g\n"                   // 9
      "  | x | y |\n"         // 10
      "  # not a heading\n";  // 11
  auto entries = MdSplitter("docs/s.md", doc);
  EXPECT_THAT(Names(entries),
              ElementsAre("docs/s.md-0 <docs/s.md>", "docs/s.md# Setup-2 <docs/s.md# Setup-2>",
                          "docs/s.md# Setup-2-3 <docs/s.md# Setup-2>",
                          "docs/s.md# Setup-2-9 <docs/s.md# Setup-2>",
                          "docs/s.md# Setup-2-10 <docs/s.md# Setup-2>",
                          "docs/s.md# Setup-2-11 <docs/s.md# Setup-2>"));
  EXPECT_EQ(entries[2].Content, "a\nb\nc\nd\ne\nf");
  EXPECT_EQ(entries[3].Content, "g");
  EXPECT_EQ(entries[4].Content, "  | x | y |");
  EXPECT_EQ(entries[5].Content, "  # not a heading");
}

// Entries with the same parent share one "parent - name:" header, with the name taken from the
// first of them: "body a" follows "# A" without a header of its own, while "loose" gets "d -
// d-5:". With no entries only the opening words remain, without trailing newlines.
TEST(AssembleKnowledgeTest, HeaderPerSection) {
  std::vector<index::Entry> entries = {
      {"d# A-0", "d# A-0", "# A", {}},
      {"d# A-0-1", "d# A-0", "body a", {}},
      {"d-5", "d", "loose", {}},
  };
  EXPECT_EQ(AssembleKnowledge(entries),
            "Found context:\n\n\nd# A-0 - d# A-0:\n# A\nbody a\n\n\n\nd - d-5:\nloose\n");
  EXPECT_EQ(AssembleKnowledge({}), "Found context:");
}

class KnowledgeDBTest : public ::testing::Test {
 protected:
  TempDir root;
  std::shared_ptr<WordEmbeddings> embeddings = std::make_shared<WordEmbeddings>();
  std::shared_ptr<KnowledgeDB> Open() {
    // The factory hands out the fixture's own object, so setting `fail` or `on_embed` after Open
    // still affects the database.
    auto kdb = KnowledgeDB::New(root.path(), [this] {
      return std::expected<std::shared_ptr<ai::Embeddings>, Error>(embeddings);
    });
    EXPECT_TRUE(kdb.has_value()) << kdb.error().Text();
    return *kdb;
  }
};

TEST_F(KnowledgeDBTest, IndexesOnlyDocumentationAndOnlyWhenChanged) {
  // The three accepted files give 2 + 1 + 2 = 5 embedding calls. "notes.MD" adds none, so the
  // extension is matched by case, and neither does the image.
  root.Write("docs/install.md", "# Install\nRun the install script.\n");
  root.Write("docs/sub/deploy.txt", "deploy with care\n");
  root.Write("docs/notes.MD", "ignored install\n");
  root.Write("docs/image.png", "binary");
  root.Write("README.md", "# Readme\nconfig lives here\n");
  auto kdb = Open();
  ASSERT_FALSE(kdb->Index(CancelCtx()));
  int first = embeddings->calls;
  EXPECT_EQ(first, 5);  // heading + body of install.md, deploy.txt, heading + body of README
  ASSERT_FALSE(kdb->Index(CancelCtx()));
  EXPECT_EQ(embeddings->calls, first);  // nothing changed

  auto found = kdb->Search(CancelCtx(), "install");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_FALSE(found->empty());
  std::string context = AssembleKnowledge(*found);
  EXPECT_THAT(context, ::testing::HasSubstr("Run the install script."));
  EXPECT_THAT(context, ::testing::Not(::testing::HasSubstr("ignored install")));
}

TEST_F(KnowledgeDBTest, FailedEmbeddingsAreRetriedAtTheNextPass) {
  root.Write("docs/a.md", "test everything\n");
  auto kdb = Open();
  embeddings->fail = true;
  EXPECT_FALSE(kdb->Index(CancelCtx()));  // single files never fail the pass
  auto failed = kdb->Search(CancelCtx(), "test");
  EXPECT_FALSE(failed.has_value());  // the provider fails searches too
  embeddings->fail = false;
  // The file was not touched in between, so this pass picks it up only if the failed one did not
  // record it as done. Exactly one result also shows that the retry left no duplicate.
  ASSERT_FALSE(kdb->Index(CancelCtx()));
  auto found = kdb->Search(CancelCtx(), "test");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().Content, "test everything");
}

TEST_F(KnowledgeDBTest, ACancelledPassReturnsAtOnce) {
  for (int i = 0; i < 20; ++i) root.Write(fmt::format("docs/{}.md", i), "install\n");
  auto kdb = Open();
  // Cancelled before Index starts, with twenty documents still to do, so the pass must report the
  // cancellation and not success.
  CancelCtx ctx = CancelCtx().WithCancel();
  ctx.Cancel();
  EXPECT_TRUE(Is(kdb->Index(ctx), ErrCanceled));
  ASSERT_FALSE(kdb->Index(CancelCtx()));  // a later pass still works
}

TEST_F(KnowledgeDBTest, ProgressCountsTheChangedDocumentsOfThePass) {
  for (int i = 0; i < 5; ++i) root.Write(fmt::format("docs/{}.md", i), "install\n");
  root.Write("README.md", "config\n");
  auto kdb = Open();
  ASSERT_FALSE(kdb->Index(CancelCtx()));
  // Two documents change: the pass counts those two, not the unchanged ones.
  root.Write("docs/1.md", "deploy\n");
  root.Write("docs/3.md", "deploy\n");
  for (const char* name : {"docs/1.md", "docs/3.md"}) {
    // The access time is left as it is and the modification time set ten seconds ahead, so it
    // differs from the first pass's even if both writes fall within one tick of the file system's
    // clock.
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root.path() + "/" + name).c_str(), later, 0), 0);
  }
  std::mutex mu;
  std::vector<std::string> seen;
  // Runs inside the embedding call, so Progress must be callable while Index is working. The lock
  // covers `seen` should calls come from several threads, and repeats in a row are dropped because
  // one document may be embedded in more than one call.
  embeddings->on_embed = [&] {
    std::string progress = kdb->Progress();
    std::lock_guard lock(mu);
    if (seen.empty() || seen.back() != progress) seen.push_back(progress);
  };
  ASSERT_FALSE(kdb->Index(CancelCtx()));
  // The callback refers to locals of this test while the fixture's embeddings outlive them, so it
  // is detached before they go.
  embeddings->on_embed = nullptr;
  EXPECT_THAT(seen, ::testing::ElementsAre("indexing docs/1.md (1/2)", "indexing docs/3.md (2/2)"));
  EXPECT_EQ(kdb->Progress(), "");
}

// A cloned repository may link its documentation anywhere: into the home directory, at a single
// secret file. Neither the links nor what ".cursorignore" excludes may reach the embedding server.
TEST_F(KnowledgeDBTest, DocumentationLinkedOutOfTheProjectOrIgnoredIsNeverEmbedded) {
  TempDir outside;
  outside.Write("notes.md", "secret install notes\n");
  outside.Write("deep/more.md", "secret deploy notes\n");
  root.Write("doc/kept.md", "install kept\n");
  root.Write("doc/private.md", "secret config\n");
  // Four kinds of link are tried: a whole documentation directory, a directory inside one, a
  // single document and the README. The ignore pattern has no slash and so must also match in the
  // subdirectory "doc". Comparing the full list of embedded texts catches a leak by any of these
  // routes.
  std::filesystem::create_directory_symlink(outside.path(), root.Join("docs"));
  std::filesystem::create_directory_symlink(outside.Join("deep"), root.Join("doc/linked"));
  std::filesystem::create_symlink(outside.Join("notes.md"), root.Join("doc/notes.md"));
  std::filesystem::create_symlink(outside.Join("notes.md"), root.Join("README.md"));
  root.Write(".cursorignore", "private.md\n");
  auto kdb = Open();
  ASSERT_FALSE(kdb->Index(CancelCtx()));
  EXPECT_THAT(embeddings->Texts(), ElementsAre("install kept"));
}

// An empty project is a successful pass that asks the provider for nothing and leaves no progress
// text behind.
TEST_F(KnowledgeDBTest, MissingDocumentationIsNotAnError) {
  auto kdb = Open();
  EXPECT_FALSE(kdb->Index(CancelCtx()));
  EXPECT_EQ(embeddings->calls, 0);
  EXPECT_EQ(kdb->Progress(), "");
}

}  // namespace
}  // namespace mivo::knowledge
