// search_documentation: the documentation agent gets the matching sections, sorted and each once,
// then the query; it reports on its own nested channel; a spent turn budget still answers.
#include "coding/knowledge_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/knowledge_db.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"
#include "support/temp_dir.h"
#include "support/word_embeddings.h"

namespace mivo::coding {
namespace {

using mivo::testing::Call;
using mivo::testing::RecordingOutput;
using mivo::testing::ScriptedBackend;
using mivo::testing::ScriptedReply;
using ::testing::HasSubstr;

// Steps on by one character after each hit, so overlapping matches count as well: "aa" in "aaa"
// gives 2.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Indexes two small Markdown files in a temporary directory and hands the database to the
// workflow, so each test only scripts the model and searches. The lambdas capture this and read
// the members when they are called, which is why Script can set backend after wf was built.
class KnowledgeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two documents that both match "install"; the later name is written first.
    dir.Write("docs/b.md", "# Install B\ninstall from b\n");
    dir.Write("docs/a.md", "# Install A\ninstall from a\n");
    auto kdb = knowledge::KnowledgeDB::New(dir.path(), [this] {
      return std::expected<std::shared_ptr<ai::Embeddings>, Error>(embeddings);
    });
    // Checked with ASSERT because the next lines dereference kdb.
    ASSERT_TRUE(kdb.has_value()) << kdb.error().Text();
    // Index returns an error value, so false means that it succeeded. Without the index there
    // would be no sections to find.
    ASSERT_FALSE((*kdb)->Index(CancelCtx()));
    wf.SetKnowledge(*kdb);
  }
  void Script(std::vector<ScriptedReply> replies) {
    backend = std::make_shared<ScriptedBackend>(std::move(replies));
  }
  // Runs the tool definition directly, without a coordinator in between. Script has to come first,
  // as backend is null until then.
  ToolResult Search(const std::string& query) {
    return SearchDocumentationToolDef(wf).Execute(ctx, {{"query", query}}, out);
  }

  mivo::testing::TempDir dir;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), dir.path());
  std::shared_ptr<mivo::testing::WordEmbeddings> embeddings =
      std::make_shared<mivo::testing::WordEmbeddings>();
  std::shared_ptr<ScriptedBackend> backend;
  MivoAgentWorkflow wf{[this](const std::string&) {
    return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
  }};
  RecordingOutput out;
};

TEST_F(KnowledgeToolTest, TheAgentGetsTheSectionsSortedAndOnceThenTheQuery) {
  Script({{.content = "Install with the script."}});
  ToolResult r = Search("install");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "Install with the script.");
  ASSERT_EQ(out.SubChannels().size(), 1u);
  EXPECT_EQ(out.SubChannels()[0].name, "knowledge-db: install");
  // The query is the last message and the sections are in the one just before it, hence size() - 2
  // below.
  auto messages = backend->requests().at(0).messages;
  EXPECT_EQ(messages.back().Content, "Query: install");
  const std::string context = messages[messages.size() - 2].Content;
  ASSERT_THAT(context, ::testing::StartsWith("Found context:"));
  EXPECT_EQ(Count(context, "install from a"), 1u);
  EXPECT_EQ(Count(context, "install from b"), 1u);
  // The counts above prove that both texts are present, so neither offset is npos and the
  // comparison really tells their order.
  EXPECT_LT(context.find("install from a"), context.find("install from b"));
}

TEST_F(KnowledgeToolTest, ASpentBudgetAnswersWithTheCheckpointSummary) {
  // The agent's 50 turns all call a tool; the summary it then writes is the answer.
  std::vector<ScriptedReply> replies(50, {.calls = {Call("glob", {{"pattern", "*.md"}})}});
  // Reply 51, which is used only after the 50 tool-call turns.
  replies.push_back({.content = "Partial: install from a or b."});
  Script(replies);
  ToolResult r = Search("install");
  // Running out of turns is not reported as an error; the summary comes back like a normal answer.
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "Partial: install from a or b.");
}

}  // namespace
}  // namespace mivo::coding
