/*
 * Decodes each line of a streamed reply, passes its fragments to the callback and accumulates the
 * message. Line tries the quick scan first and falls back to a full JSON parse, then handles the
 * fields of the chunk in a fixed order. It returns false both at the end and on failure; done()
 * and err() tell the two apart.
 */
#include "ollama/chat_stream_reader.h"

#include <fmt/format.h>

#include <optional>

#include "core/strings.h"
#include "core/utf8.h"
#include "ollama/stream_chunk.h"

namespace mivo::ollama {

// Both ctx and on_delta are held by reference, so they must outlive the reader.
ChatStreamReader::ChatStreamReader(const CancelCtx& ctx, const OnDelta& on_delta)
    : ctx_(ctx),
      stop_(ctx.StopToken()),
      on_delta_(on_delta),
      scan_(std::make_unique<StreamChunkScan>()) {}

// Defined here because the header only declares StreamChunkScan, and unique_ptr needs the complete
// type to delete it.
ChatStreamReader::~ChatStreamReader() = default;

void ChatStreamReader::Report(const std::string& type, const std::string& text) const {
  if (on_delta_) on_delta_(type, text);
}

bool ChatStreamReader::Line(std::string_view raw) {
  if (stop_.stop_requested()) {
    err_ = ctx_.Err();
    Report("error", err_.Text());
    return false;
  }
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() != '{') return true;
  // A stray byte or a character cut in two becomes U+FFFD instead of failing the reply.
  std::string sanitized;
  if (!IsValidUtf8(line)) {
    sanitized = SanitizeUtf8(line);
    line = sanitized;
  }

  StreamChunk& chunk = scan_->chunk;
  chunk.Clear();
  if (!scan_->Scan(line)) {
    // A scan that gave up midway may have filled some fields already, so the full decoder must
    // start from an empty chunk.
    chunk.Clear();
    std::optional<std::string> problem;
    try {
      problem = DecodeStreamChunk(nlohmann::json::parse(line), chunk);
    } catch (const nlohmann::json::exception& e) {
      problem = e.what();
    }
    if (problem) {
      err_ = Errorf("decode stream chunk: {}", Error::New(*problem));
      Report("error", fmt::format("decode stream chunk: {}", *problem));
      return false;
    }
  }

  if (!chunk.thinking.empty()) Report("thinking", chunk.thinking);
  if (!chunk.content.empty()) {
    content_ += chunk.content;
    Report("assistant", chunk.content);
  }
  if (!chunk.tool_calls.empty()) {
    role_ = chunk.role;
    for (auto& call : chunk.tool_calls) tool_calls_.push_back(std::move(call));
  }
  // Checked after the text and tool calls, so whatever arrived in the same chunk as the error is
  // still delivered and kept.
  if (!chunk.error.empty()) {
    // The server reports a failure after the reply began as a line of its own.
    err_ = Errorf("ollama API: {}", chunk.error);
    Report("error", err_.Text());
    return false;
  }
  if (chunk.done) {
    // An empty role here keeps the one taken from an earlier chunk with tool calls.
    if (!chunk.role.empty()) role_ = chunk.role;
    stats_ = chunk.stats;
    done_reason_ = chunk.done_reason;
    done_ = true;
    return false;
  }
  return true;
}

ChatResponse ChatStreamReader::Result() const {
  ChatResponse r;
  r.message.Role = role_;
  r.message.Content = content_;
  r.message.ToolCalls = tool_calls_;
  if (done_) {
    r.stats = stats_;
    r.done_reason = done_reason_;
  }
  return r;
}

}  // namespace mivo::ollama
