/*
 * Turns the tools of the servers into definitions the model can call, and runs those calls.
 * OfferedTools builds one definition per tool through MakeDef, whose Execute announces the call,
 * sends it to the server, shows the user an excerpt of the result and returns the text to the
 * model. ToolName makes the names for both directions: StoredCallAnnouncers uses it again to find
 * which server a call in an old transcript belonged to. CallLine gives live and stored calls the
 * same look.
 */
#include "mcp/tool_defs.h"

#include <fmt/format.h>

#include <set>

#include "core/context.h"
#include "core/log.h"
#include "core/output.h"
#include "core/output_store.h"
#include "mcp/elicitation.h"
#include "mcp/tool_result.h"

namespace mivo::mcp {

namespace {

// The longest function name the OpenAI APIs accept.
constexpr size_t kMaxToolName = 64;
// What the user sees of a result in the transcript.
constexpr size_t kMaxShownResult = 2000;

bool FunctionNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// 32-bit FNV-1a. The cast keeps bytes above 127 from being sign-extended, so the hash is the same
// whether or not char is signed.
uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

ToolDef MakeDef(const std::shared_ptr<Server>& server, const ToolInfo& info) {
  // A tool that does not declare that it only reads may do anything the server can: it asks like
  // a command line does.
  ToolDef def(info.read_only ? ToolEffect::kReadOnly : ToolEffect::kRunsCommands);
  def.Function.Name = ToolName(server->config().name, info.name);
  def.Function.Description = info.description.empty() ? info.title : info.description;
  JSONSchema schema;
  schema.Raw = info.input_schema;
  def.Function.Parameters = std::move(schema);
  def.Announce = [name = server->config().name, tool = info.name](const nlohmann::json& args) {
    return CallLine(name, tool, args);
  };
  // Holds the server by shared_ptr, so it lives as long as the definition does. It calls the tool
  // by the server's own name for it, since the name given to the model may have been altered.
  def.Execute = [server, tool = info.name, announce = def.Announce](
                    const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                    OutputChannel& out) -> ToolResult {
    const std::string& name = server->config().name;
    out.Send(announce(args));
    auto ask = [&out, name](const CancelCtx& c, const Json& params) {
      return AskElicitation(c, out, name, params);
    };
    auto result = server->CallTool(ctx->GetContext(), tool, Json(args), ask);
    // The call itself failed, so there is no result to show; the error goes back to the model. An
    // error the tool reports in its result is shown to the user first, further down.
    if (!result) {
      return ToolResult::ModelError(Errorf("mcp server {}: {}", name, result.error()));
    }
    ToolResultText text = FormatToolResult(*result);
    out.Send({.Kind = KindToolResult, .Text = Excerpt(text.text, kMaxShownResult)});
    std::string for_model = OutputForModel(ctx, text.text);
    if (text.is_error) return ToolResult::ModelError(for_model);
    return {std::move(for_model), {}};
  };
  return def;
}

}  // namespace

std::string ToolName(std::string_view server, std::string_view tool) {
  std::string name = fmt::format("mcp__{}__{}", server, tool);
  // The hash is taken from the name before characters are replaced, so two long names that differ
  // only in replaced characters still get different hashes.
  std::string full = name;
  for (char& c : name) {
    if (!FunctionNameChar(c)) c = '_';
  }
  if (name.size() > kMaxToolName) {
    std::string hash = fmt::format("_{:08x}", Fnv1a(full));
    // The suffix is "_" and 8 hex digits, 9 characters, so the first 55 of the name stay and the
    // total is 64.
    name = name.substr(0, kMaxToolName - hash.size()) + hash;
  }
  return name;
}

OutputEvent CallLine(std::string_view server, std::string_view tool, const nlohmann::json& args) {
  std::string shown_args = args.empty() ? "" : " " + Excerpt(args.dump(), 200);
  return {.Kind = KindToolCall,
          .Text = fmt::format("{}: {}{}", server, tool, shown_args),
          .Name = "MCP"};
}

std::vector<ToolDef> StoredCallAnnouncers(const std::vector<std::string>& servers,
                                          const std::vector<Message>& history) {
  std::vector<ToolDef> defs;
  std::set<std::string> seen;
  for (const Message& m : history) {
    for (const ToolCall& call : m.ToolCalls) {
      const std::string& name = call.Function.Name;
      if (!seen.insert(name).second) continue;
      for (const std::string& server : servers) {
        // An empty tool name yields just the server's part: for "my.docs" it is "mcp__my_docs__",
        // and "mcp__my_docs__find" then gives the tool "find". A name equal to the prefix has no
        // tool and is passed over.
        std::string prefix = ToolName(server, "");
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        ToolDef def(ToolEffect::kRunsCommands, {.Name = name});
        def.Announce = [server, tool = name.substr(prefix.size())](const nlohmann::json& args) {
          return CallLine(server, tool, args);
        };
        defs.push_back(std::move(def));
        // The first server that matches wins, so a name gets at most one definition.
        break;
      }
    }
  }
  return defs;
}

std::vector<McpTool> OfferedTools(const Manager& manager) {
  std::vector<McpTool> out;
  std::set<std::string> names;
  for (const auto& server : manager.servers()) {
    for (const ToolInfo& info : server->Tools()) {
      McpTool tool{MakeDef(server, info), info.read_only, server->config().trust};
      // Different tools can end up with one name: "a.b" and "a_b" of the same server both become
      // "a_b". The first in server and tool order keeps it.
      if (!names.insert(tool.def.Function.Name).second) {
        Logf("mcp {}: tool {} left out: its name {} is taken", server->config().name, info.name,
             tool.def.Function.Name);
        continue;
      }
      out.push_back(std::move(tool));
    }
  }
  return out;
}

}  // namespace mivo::mcp
