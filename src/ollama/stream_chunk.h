// One line of a streamed "/api/chat" reply, decoded. Two decoders: StreamChunkScan, a fast scan
// for the common chunk (text without tool calls) that declines anything else, and
// DecodeStreamChunk, the full decoder over a parsed tree. On every line both accept they must give
// the same chunk. Not thread-safe: one scanner per reader.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "net/json_scan.h"
#include "ollama/types.h"

namespace mivo::ollama {

struct StreamChunk {
  std::string role, content, thinking;
  std::vector<ToolCall> tool_calls;
  bool done = false;
  std::string done_reason;  // "stop", "length", ...
  Stats stats;
  std::string error;

  // Empties the chunk but keeps the strings' room, for the next line.
  void Clear() {
    role.clear();
    content.clear();
    thinking.clear();
    tool_calls.clear();
    done = false;
    done_reason.clear();
    stats = Stats{};
    error.clear();
  }
};

// The full decoder: a missing or null field leaves the default. The problem when the value is not
// a chunk (a field of the wrong type), as a typed decoder would report it.
std::optional<std::string> DecodeStreamChunk(const nlohmann::json& j, StreamChunk& c);

// The fast path: Scan(line) is true when it decoded the line into `chunk` by itself.
class StreamChunkScan : public net::JsonScan<StreamChunkScan> {
 public:
  StreamChunk chunk;

  bool OnContainer(bool is_array);
  bool OnScalar(const net::JsonScalar& v);
};

}  // namespace mivo::ollama
