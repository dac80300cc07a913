// The lines of a streamed "/api/chat" reply: the fast scan and the full decoder must agree on every
// line both accept, and the reader must take any sequence of lines without harm.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/cancel.h"
#include "fuzz_check.h"
#include "ollama/chat_stream_reader.h"
#include "ollama/stream_chunk.h"

using mivo::ollama::StreamChunk;

namespace {

// A tool call on either side makes the chunks unequal, so the check also fails if the fast scan
// accepts a line whose decoded form has tool calls.
bool SameChunk(const StreamChunk& a, const StreamChunk& b) {
  return a.role == b.role && a.content == b.content && a.thinking == b.thinking &&
         a.tool_calls.empty() && b.tool_calls.empty() && a.done == b.done && a.error == b.error &&
         a.stats.TotalDuration == b.stats.TotalDuration &&
         a.stats.LoadDuration == b.stats.LoadDuration &&
         a.stats.PromptEvalCount == b.stats.PromptEvalCount &&
         a.stats.PromptEvalDuration == b.stats.PromptEvalDuration &&
         a.stats.EvalCount == b.stats.EvalCount && a.stats.EvalDuration == b.stats.EvalDuration;
}

// The check runs one way: a line the fast scan declines is skipped, but one it accepts must parse
// as JSON.
void CheckAgreement(const std::string& line) {
  mivo::ollama::StreamChunkScan scan;
  if (!scan.Scan(line)) return;
  nlohmann::json tree;
  try {
    tree = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    // A string literal is never null, so its negation is false and the check aborts, printing the
    // text as its message.
    FUZZ_CHECK(!"the fast scan accepted a line the JSON parser rejects");
  }
  StreamChunk full;
  if (mivo::ollama::DecodeStreamChunk(tree, full)) return;  // declined: nothing to compare
  FUZZ_CHECK(SameChunk(scan.chunk, full));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  mivo::CancelCtx ctx;
  mivo::ollama::OnDelta on_delta = [](const std::string&, const std::string&) {};
  mivo::ollama::ChatStreamReader reader(ctx, on_delta);
  bool reading = true;
  size_t start = 0;
  // The bound includes text.size(), so empty input still gives one empty line, and "a\n" gives "a"
  // and then "".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    CheckAgreement(line);
    // Once the reader returns false it gets no more lines, while the comparison above goes on to
    // the end of the input.
    if (reading) reading = reader.Line(line);
    start = end + 1;
  }
  (void)reader.Result();
  return 0;
}
