/*
 * Answers a query about the project's documentation in two stages: a search in the knowledge
 * index, then a separate read-only agent that writes the answer from the sections found. The
 * tool's Execute checks the query, opens a nested output channel and a child context, and hands
 * both to KnowledgeDBWorkflow, which builds the agent's history and runs it. A missing backend, a
 * closed index or a failed search ends the call with an error before an agent is started.
 */
#include "coding/knowledge_tool.h"

#include <algorithm>
#include <set>

#include "agent/agent.h"
#include "coding/nested_output.h"
#include "coding/project_context.h"
#include "knowledge/knowledge_db.h"
#include "tools/args.h"
#include "tools/defs.h"

namespace mivo::coding {

namespace {

// The model chooses between this tool and its neighbours by this text alone, so the tool names in
// it have to stay in step with the registered ones.
const char* const kKnowledgeDBDesc = R"TEXT(Search the project's documentation by meaning.

The documentation (Markdown and text files in docs/ and doc/, and README.md) is indexed in sections along its headings; this tool finds the sections closest to your query by vector similarity and by its words, and a documentation agent answers from them.

Usage:
- `query` (required): a natural-language description of what you want to know.
- The answer draws on the relevant sections, with their source path, section header and content.
- Covers .md and .txt files in docs/, doc/ and README.md.
- Read-only; suitable in plan mode.

When to use it:
- How a feature works, implementation details described in the docs
- API references and guides
- Patterns and conventions across documents
- Conceptual understanding of the project

When NOT to use it:
- Searching code, file names or regular expressions, or reading a known path: use `glob`, `grep`, `list_dir` or `read_file`.
- Understanding code structure: delegate to an explorer agent.

Limitations:
- Read-only; cannot run commands.
- Searches documentation, not code.
- Indexing happens at the start of each request, so a file added during a request may not be found until the next one.)TEXT";

// The offer of read-only file tools holds because KnowledgeDBWorkflow passes tools::ReadOnlyDefs()
// along with this prompt.
const char* const kKnowledgeDBPrompt = R"TEXT(You are Mivo, a documentation search specialist.

## Your strengths:
- Finding the relevant documentation entries by meaning
- Mapping conceptual queries to the right sections
- Combining information from several sources

## Guidelines:
- Summarise the provided context with a focus on the query.
- Extract the information that is relevant; leave out the rest.
- Answer clearly and concisely.
- If the documentation is incomplete or silent on the query, say so.
- Keep the structure and code examples of the documentation where they help.
- You may use your read-only file tools to confirm details.

Complete the user's search request efficiently and report your findings clearly.)TEXT";

}  // namespace

ToolResult KnowledgeDBWorkflow(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                               const std::string& query, OutputChannel& out) {
  auto backend = wf.GetBackend(wf.ModelKnowledgeDB());
  if (!backend) return {"", backend.error()};
  std::shared_ptr<knowledge::KnowledgeDB> kdb = wf.Knowledge();
  if (!kdb) return {"", Error::New("knowledge-db: the documentation index is not open")};
  auto found = kdb->Search(ctx->GetContext(), query);
  if (!found) return {"", found.error()};
  // Sorting by Parent gives up the order in which Search returned the entries and puts sections
  // with the same parent next to each other. It also decides which duplicate survives below: for
  // n1 under C, n2 under A and n1 under B, the result is n2 from A, then n1 from B.
  std::sort(found->begin(), found->end(),
            [](const index::Entry& a, const index::Entry& b) { return a.Parent < b.Parent; });
  std::vector<index::Entry> unique;
  std::set<std::string> seen;
  for (auto& e : *found) {
    // The set takes its own copy of the name before the entry is moved from.
    if (seen.insert(e.Name).second) unique.push_back(std::move(e));
  }
  auto history = GetDirectoryStructureContext(ctx, {});
  if (!history) return {"", history.error()};
  // The sections go in after the directory structure and ahead of the query, which RunWithHistory
  // receives separately as the new input.
  history->push_back({.Role = "user", .Content = knowledge::AssembleKnowledge(unique)});
  agent::Agent a =
      agent::New("agent", *backend, kKnowledgeDBPrompt, tools::ReadOnlyDefs(), true, ctx, 0);
  a.MaxContextTokens = wf.ContextBudget();
  agent::RunResult r = agent::RunWithHistory(ctx, a, std::move(*history), "Query: " + query, out);
  // A spent budget still produced a checkpoint summary: that is the answer, and the calling
  // agent's run must go on.
  if (Is(r.err, agent::InteruptMaxRetries)) return {r.text, {}};
  return {r.text, r.err};
}

namespace {

// Ignores the found flag of GetString, since Execute rejects a missing query before it calls this.
OutputEvent KnowledgeCallLine(const nlohmann::json& args) {
  return {
      .Kind = KindToolCall, .Text = tools::GetString(args, "query").first, .Name = "KnowledgeDB"};
}

}  // namespace

ToolDef SearchDocumentationToolDef(MivoAgentWorkflow& wf) {
  ToolDef def(ToolEffect::kReadOnly);
  def.Function.Name = "search_documentation";
  def.Function.Description = kKnowledgeDBDesc;
  def.Function.Parameters =
      JSONSchema{.Required = {"query"},
                 .Properties = {{"query", {"string", "The query to search the documentation"}}}};
  // Captures the workflow by reference, so it must outlive every copy of this definition.
  def.Execute = [&wf](const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out) -> ToolResult {
    auto [query, ok] = tools::GetString(args, "query");
    if (!ok) return {"", Error::New("Invalid or missing argument query")};
    auto child = ctx->Sub();
    // Callbacks are cleared on the child only; the caller's context keeps its own.
    child->ClearCallbacks();
    // Sent on the caller's channel before the nested one opens, so the call line stands outside
    // the nested output.
    out.Send(KnowledgeCallLine(args));
    // Must live until the workflow returns: its destructor closes the nested channel, also when
    // the run fails.
    NestedOutput nested(out, "knowledge-db: " + query);
    OutputChannel& target = nested.channel();
    return KnowledgeDBWorkflow(wf, child, query, target);
  };
  def.Announce = KnowledgeCallLine;
  return def;
}

}  // namespace mivo::coding
