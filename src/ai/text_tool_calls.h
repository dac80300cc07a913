// Tool calls a model wrote as text instead of as structured calls: what local models do when the
// server has no parser for their format. Read forms: a bare JSON call ({"name": ..., "arguments"
// or "parameters": ...}, alone on its lines or in a fenced block, also a list of them),
// <tool_call>{...}</tool_call>, <function=NAME><parameter=KEY>value</parameter></function>
// (alone or inside <tool_call>), gpt-oss's Harmony messages (to=functions.NAME ...
// <|message|>{...}), [TOOL_CALLS][{...}] and [TOOL_CALLS]NAME[ARGS]{...}, and
// <|python_tag|>{...}. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "core/tool.h"

namespace mivo::ai {

struct TextReply {
  std::string text;      // the reply without the markup of the calls that were read
  std::string thinking;  // reasoning the reply carried in its own markup (Harmony's analysis)
  std::vector<ToolCall> calls;  // in the order written, arguments typed by the tools' schemas
};

// Reads the calls written in `content`. Only names of `tools` count: markup naming anything else,
// and JSON that merely looks like a call, stay text. With no call read the text is `content`
// unchanged; otherwise the markup is cut out with the white space that follows it. Harmony markup
// is always taken apart: its analysis channel is thinking, its final channel the text.
TextReply ReadTextToolCalls(std::string_view content, const std::vector<ToolDef>& tools);

// Whether text beginning at `s` (at the start of a line when `line_start`) opens the markup of a
// call: kYes when it does, kMaybe when more text is needed to tell, kNo otherwise. Streams hold
// text back from such a point until the reply is complete.
enum class CallStart { kNo, kMaybe, kYes };
CallStart ProbeCallStart(std::string_view s, bool line_start);

}  // namespace mivo::ai
