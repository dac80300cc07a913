// A model's reply text, streamed in pieces, as the reply filter reads it: think blocks and tool
// calls written as text in any of their forms. The first byte chooses where the pieces are cut.
#include "ai/text_tool_calls.h"

#include <string>
#include <vector>

#include "ai/reply_filter.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned step = 1 + data[0] % 16;
  std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  static const std::vector<mivo::ToolDef> tools = [] {
    mivo::ToolDef read(mivo::ToolEffect::kReadOnly);
    read.Function.Name = "read_file";
    read.Function.Parameters = mivo::JSONSchema{
        .Required = {"path"}, .Properties = {{"path", {"string", ""}}, {"limit", {"integer", ""}}}};
    return std::vector<mivo::ToolDef>{read};
  }();
  std::string shown;
  mivo::ai::OnDelta on_delta = [&](const std::string& type, const std::string& text) {
    FUZZ_CHECK(type == "assistant" || type == "thinking");
    if (type == "assistant") shown += text;
  };
  mivo::ai::ReplyFilter filter(tools, on_delta);
  for (size_t i = 0; i < content.size(); i += step) {
    filter.Callback()("assistant", content.substr(i, step));
  }
  mivo::Message message{.Role = "assistant", .Content = content};
  filter.Finish(message);
  for (const mivo::ToolCall& call : message.ToolCalls) {
    FUZZ_CHECK(call.Function.Name == "read_file");
    FUZZ_CHECK(call.Function.Arguments.is_object());
  }
  // Without think tags what was shown is exactly the answer kept.
  if (content.find("think") == std::string::npos) FUZZ_CHECK(shown == message.Content);
  return 0;
}
