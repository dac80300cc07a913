// Keeps what a model writes around its answer out of the answer: reasoning in think tags goes out
// as "thinking", and tool calls written as text are held back from the screen and become
// structured calls. Every backend passes its reply through one: the stream's "assistant"
// fragments through Callback(), the finished message through Finish(). Not thread-safe: one
// filter per reply, used on the thread that reads it.
#pragma once

#include <string>
#include <vector>

#include "ai/backend.h"
#include "core/message.h"
#include "core/tool.h"

namespace mivo::ai {

class ReplyFilter {
 public:
  // `tools`: the tools offered in this request, the only names a call written as text may have;
  // they must outlive the filter.
  ReplyFilter(const std::vector<ToolDef>& tools, OnDelta on_delta);
  ReplyFilter(const ReplyFilter&) = delete;  // Callback() refers to this very filter
  ReplyFilter& operator=(const ReplyFilter&) = delete;

  // What the backend reports fragments to; none when `on_delta` is none. Fragments other than
  // "assistant" pass unchanged.
  const OnDelta& Callback() const { return callback_; }

  // Makes the finished reply's content the answer alone, takes calls written in it when the
  // server sent no structured ones, and shows what was held back.
  void Finish(Message& message);

 private:
  void Assistant(const std::string& text);
  void Answer(std::string_view text);  // answer text, think blocks already taken out
  void Show(const char* type, std::string_view text);

  const std::vector<ToolDef>& tools_;
  const OnDelta on_delta_;
  OnDelta callback_;

  enum class Stage { kStart, kThink, kAnswerLead, kAnswer };
  Stage stage_ = Stage::kStart;
  std::string pending_;  // text of the current stage not yet passed on
  std::string_view close_tag_;
  bool watch_bare_close_ = false;     // no block was opened: a closing tag may still come
  bool closed_without_open_ = false;  // a bare closing tag: the text before it was reasoning
  std::string thinking_shown_;

  std::string answer_;       // the answer text so far
  size_t answer_shown_ = 0;  // how much of it went to the screen
  bool held_ = false;        // a call's markup began: the rest waits for Finish
};

}  // namespace mivo::ai
