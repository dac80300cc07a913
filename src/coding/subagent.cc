/*
 * Runs agents on behalf of another agent, along two paths. The `agent` tool goes through RunAgent,
 * which checks the type, opens a nested channel and leaves the work to AgentWorkflow, where a
 * spent turn budget leads to another run from the summary. The `explorer` tool derives a child
 * context for ExplorerWorkflow, which makes a single run and takes the summary of a spent budget
 * as the answer. Both append the project instructions after rendering the prompt template, so
 * braces in an AGENTS.md are not read as template syntax.
 */
#include "coding/subagent.h"

#include "agent/agent.h"
#include "coding/all_tools.h"
#include "coding/git/git_tools.h"
#include "coding/knowledge_tool.h"
#include "coding/mcp_tools.h"
#include "coding/nested_output.h"
#include "coding/project_context.h"
#include "coding/project_instructions.h"
#include "coding/subagent_prompts.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/strings.h"
#include "prompt/builder.h"
#include "tools/args.h"
#include "tools/defs.h"

namespace mivo::coding {

namespace {

// RunAgent accepts just these names, but other code compares against the literals: SubAgentPrompt
// gives a type other than "explorer" the coordinator's prompt, and AgentWorkflow gives MCP tools
// to "general" alone. A new entry needs a decision in both.
const std::vector<std::string> kAgentTypes = {"general", "explorer"};

std::map<std::string, std::string> TemplateValues(const std::shared_ptr<Context>& ctx,
                                                  const std::string& project_name) {
  // The keys are the placeholder names without the dot. The directory is the context's base path,
  // whereas GetMivoPrompt uses the process's current directory.
  return {{"CURRENT_DIR", ctx->GetBasePath()}, {"PROJECT_NAME", project_name}};
}

std::expected<std::string, Error> Render(const std::string& text,
                                         const std::shared_ptr<Context>& ctx,
                                         const std::string& project_name) {
  auto builder = prompt::NewBuilder(text);
  if (!builder) return std::unexpected(builder.error());
  auto values = TemplateValues(ctx, project_name);
  return builder->Replace(values);
}

// The sub-agent's system prompt. The current directory of the general prompt is inserted after
// rendering, so a directory name is never read as template syntax.
std::expected<std::string, Error> SubAgentPrompt(const std::string& agent_type,
                                                 const std::shared_ptr<Context>& ctx,
                                                 const std::string& project_name) {
  if (agent_type == "explorer") {
    return Render(std::string(kExplorerPromptTemplate) + "\n" + kAgentPrompt, ctx, project_name);
  }
  auto rendered = Render(MivoPromptText() + "\n" + kAgentPrompt, ctx, project_name);
  if (!rendered) return rendered;
  std::string with_dir = GetMivoPrompt();
  // GetMivoPrompt already holds the coordinator's text, so only the rendered remainder is added,
  // from the "\n" before kAgentPrompt on. With a coordinator text of 4000 bytes the cut is at
  // offset 4000. This holds only while rendering leaves the length of that text unchanged; a
  // placeholder in it would shift the cut.
  return with_dir + rendered->substr(MivoPromptText().size());
}

// Builds and runs one sub-agent; a spent turn budget continues from its checkpoint summary.
std::expected<std::string, Error> AgentWorkflow(MivoAgentWorkflow& wf,
                                                const std::shared_ptr<Context>& ctx,
                                                const std::string& agent_type,
                                                const std::string& user_input, OutputChannel& out) {
  auto backend = wf.GetBackend(wf.ModelAgent());
  if (!backend) return std::unexpected(backend.error());
  auto system_prompt = SubAgentPrompt(agent_type, ctx, *wf.Settings().paths.project_name);
  if (!system_prompt) {
    out.Send({.Kind = KindError, .Text = system_prompt.error().Text()});
    return std::unexpected(system_prompt.error());
  }
  // Serves twice for the general type: it builds the first tool list and is handed to
  // McpToolRefresh, so both come from the same code. `wf` is held by reference and must outlive
  // it.
  auto build_tools = [&wf, ctx, agent_type] {
    std::vector<ToolDef> tool_defs = tools::DefsWithConfig(wf.Settings().tools, wf.CommandPolicy());
    tool_defs.push_back(SearchDocumentationToolDef(wf));
    tool_defs.push_back(GitAddToolDef(wf));
    tool_defs.push_back(GitCommitToolDef(wf));
    if (agent_type == "general") {
      for (ToolDef& d : McpToolDefs(wf, ctx)) tool_defs.push_back(std::move(d));
    }
    return tool_defs;
  };
  auto refresh_tools = agent_type == "general" ? McpToolRefresh(wf, ctx, build_tools) : nullptr;
  agent::Agent a = agent::New("agent", *backend,
                              *system_prompt + ProjectInstructionsSection(ctx, wf.Settings().paths),
                              build_tools(), true, ctx, kSubAgentMaxTurns);
  a.MaxContextTokens = wf.ContextBudget();
  a.RefreshTools = std::move(refresh_tools);
  agent::RunResult r = agent::RunWithHistory(ctx, a, {}, user_input, out);
  // The first run plus 20 continuations makes at most 21 runs, or 420 turns at 20 each. The limit
  // is checked before the next run, so the 21st spent budget ends in an error. An error of another
  // kind leaves the loop at once and is returned below.
  for (int continued = 0; Is(r.err, agent::InteruptMaxRetries); ++continued) {
    if (continued == kSubAgentMaxContinuations) {
      Error err = Errorf("the sub-agent stopped after {} continuations without finishing its task",
                         kSubAgentMaxContinuations);
      out.Send({.Kind = KindError, .Text = err.Text()});
      return std::unexpected(err);
    }
    // The next run gets empty user input and learns of the work so far from this history, so the
    // summary must be in it before the history is moved on.
    r.history.push_back({.Role = "assistant", .Content = r.text});
    out.Send({.Kind = KindDebug, .Text = r.text});
    r = agent::RunWithHistory(ctx, a, std::move(r.history), "", out);
  }
  if (r.err) return std::unexpected(r.err);
  return r.text;
}

// The call line of a delegation, which names the nested output of the sub-agent too.
OutputEvent AgentCallLine(const std::string& description, const std::string& agent_type) {
  return {.Kind = KindToolCall, .Text = description, .Name = agent_type + "-Agent"};
}

OutputEvent ExplorerCallLine(const nlohmann::json& args) {
  return {.Kind = KindToolCall, .Text = tools::GetString(args, "query").first, .Name = "Explorer"};
}

}  // namespace

std::expected<std::string, Error> RunAgent(MivoAgentWorkflow& wf,
                                           const std::shared_ptr<Context>& ctx,
                                           const std::string& description,
                                           const std::string& prompt, const std::string& agent_type,
                                           OutputChannel& out) {
  // Checked before any output, so a wrong type leaves no call line behind.
  if (std::find(kAgentTypes.begin(), kAgentTypes.end(), agent_type) == kAgentTypes.end()) {
    return std::unexpected(Errorf("Invalid agent type: {}. Valid types: {}", agent_type,
                                  fmt::join(kAgentTypes, ", ")));
  }
  OutputEvent call_line = AgentCallLine(description, agent_type);
  // Copied first, because the send below moves the event away.
  std::string name = call_line.Name;
  out.Send(std::move(call_line));
  // `target` is a reference obtained from this object, so it has to stay in scope until
  // AgentWorkflow has returned.
  NestedOutput nested(out, name);
  OutputChannel& target = nested.channel();
  target.Send({.Kind = KindAssistantOutput, .Text = prompt});
  return AgentWorkflow(wf, ctx, agent_type, prompt, target);
}

// Changes the permissions of `ctx` and does not restore them, so a caller passes a context made
// for this run, as ExplorerToolDef does. Prompt and backend failures are sent to `out` as well as
// returned; a failed directory overview is only returned.
ToolResult ExplorerWorkflow(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                            const std::string& user_input, OutputChannel& out) {
  auto system_prompt = Render(kExplorerPromptTemplate, ctx, *wf.Settings().paths.project_name);
  if (!system_prompt) {
    out.Send({.Kind = KindError, .Text = system_prompt.error().Text()});
    return {"", system_prompt.error()};
  }
  auto backend = wf.GetBackend(wf.ModelExplorer());
  if (!backend) {
    out.Send({.Kind = KindError, .Text = backend.error().Text()});
    return {"", backend.error()};
  }
  std::vector<ToolDef> tool_defs = tools::ReadOnlyDefs();
  tool_defs.push_back(SearchDocumentationToolDef(wf));
  agent::Agent a = agent::New("explorer", *backend,
                              *system_prompt + ProjectInstructionsSection(ctx, wf.Settings().paths),
                              std::move(tool_defs), true, ctx, 0);
  a.MaxContextTokens = wf.ContextBudget();
  // Its own context refuses commands, whatever the caller allows, should its model name one.
  for (const ToolDef& d : AllToolDefs(wf)) {
    // Chosen by effect and from the full tool list, not from this agent's own, so a command tool
    // added to AllToolDefs is denied without a change here. The denials have to be in place before
    // the run starts.
    if (d.Effect == ToolEffect::kRunsCommands)
      ctx->SetPermission(d.Function.Name, Permission::kDeny);
  }
  auto history = GetDirectoryStructureContext(ctx, {});
  if (!history) return {"", history.error()};
  agent::RunResult r = agent::RunWithHistory(ctx, a, std::move(*history), user_input, out);
  // A spent budget still produced a checkpoint summary: that is the answer, and the calling
  // agent's run must go on.
  if (Is(r.err, agent::InteruptMaxRetries)) return {r.text, {}};
  return {r.text, r.err};
}

ToolDef AgentToolDef(MivoAgentWorkflow& wf) {
  ToolDef def(ToolEffect::kSteersWorkflow);
  def.Function.Name = "agent";
  def.Function.Description = kAgentDescription;
  def.Function.Parameters = JSONSchema{
      .Required = {"description", "prompt"},
      .Properties = {
          {"description", {"string", "A short (3-5 words) description of the task"}},
          {"prompt", {"string", "The task for the agent to perform"}},
          {"subagent_type", {"string", "The type of specialized agent to use for this task"}},
      }};
  def.Execute = [&wf](const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out) -> ToolResult {
    auto [description, has_description] = tools::GetString(args, "description");
    if (!has_description) {
      Logf("agent: invalid arguments: {}", ToJSON(args));
      return {"", Error::New("Invalid or missing argument description")};
    }
    auto [prompt, has_prompt] = tools::GetString(args, "prompt");
    if (!has_prompt) {
      Logf("agent: invalid arguments: {}", ToJSON(args));
      return {"", Error::New("Invalid or missing argument prompt")};
    }
    auto [agent_type, has_type] = tools::GetString(args, "subagent_type");
    // The schema leaves this argument optional. A missing type becomes "general", while an unknown
    // one such as "tester" is passed on and refused by RunAgent.
    if (!has_type) agent_type = "general";
    auto result = RunAgent(wf, ctx, description, prompt, agent_type, out);
    if (!result) return {"", result.error()};
    return {*result, {}};
  };
  // Applies the same default as Execute, so the announced line matches the one RunAgent sends:
  // without a type both are named "general-Agent".
  def.Announce = [](const nlohmann::json& args) {
    auto [agent_type, has_type] = tools::GetString(args, "subagent_type");
    return AgentCallLine(tools::GetString(args, "description").first,
                         has_type ? agent_type : "general");
  };
  return def;
}

ToolDef ExplorerToolDef(MivoAgentWorkflow& wf) {
  ToolDef def(ToolEffect::kReadOnly);
  def.Function.Name = "explorer";
  def.Function.Description = kExplorerDescription;
  def.Function.Parameters =
      JSONSchema{.Properties = {{"query", {"string", "The query to search for"}}}};
  def.Execute = [&wf](const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out) -> ToolResult {
    auto [query, has_query] = tools::GetString(args, "query");
    if (!has_query) return {"", Error::New("Invalid or missing argument query")};
    // The cleared callbacks and the denials that ExplorerWorkflow sets belong to this child, so
    // the caller's own context keeps its callbacks and permissions.
    auto child = ctx->Sub();
    child->ClearCallbacks();
    out.Send(ExplorerCallLine(args));
    NestedOutput nested(out, "explorer: " + query);
    OutputChannel& target = nested.channel();
    return ExplorerWorkflow(wf, child, query, target);
  };
  def.Announce = ExplorerCallLine;
  return def;
}

}  // namespace mivo::coding
