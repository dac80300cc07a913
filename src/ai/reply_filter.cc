/*
 * Splits a streamed reply into thinking and answer text while it arrives, holding back whatever
 * may still turn into a tag or a call. The callback feeds Assistant, a state machine over pending_
 * that takes think blocks out and passes the rest to Answer, which stops showing text where a
 * call's markup begins. Finish must come last: it reads the whole message anew and shows only what
 * the stream has not.
 */
#include "ai/reply_filter.h"

#include "ai/text_tool_calls.h"
#include "ai/think_tags.h"

namespace mivo::ai {

ReplyFilter::ReplyFilter(const std::vector<ToolDef>& tools, OnDelta on_delta)
    : tools_(tools), on_delta_(std::move(on_delta)) {
  if (on_delta_) {
    callback_ = [this](const std::string& type, const std::string& text) {
      if (type == "assistant") {
        Assistant(text);
      } else {
        on_delta_(type, text);
      }
    };
  }
}

void ReplyFilter::Show(const char* type, std::string_view text) {
  if (!text.empty()) on_delta_(type, std::string(text));
}

void ReplyFilter::Assistant(const std::string& text) {
  pending_ += text;
  for (;;) {
    switch (stage_) {
      case Stage::kStart: {
        ThinkOpen open = ProbeThinkOpen(pending_);
        // Too little text to tell: it stays in pending_ until the next fragment.
        if (open.state == ThinkOpen::kMaybe) return;
        if (open.state == ThinkOpen::kYes) {
          close_tag_ = open.close_tag;
          pending_.erase(0, open.length);
          stage_ = Stage::kThink;
        } else {
          watch_bare_close_ = true;
          stage_ = Stage::kAnswer;
        }
        continue;
      }
      case Stage::kThink: {
        size_t close = pending_.find(close_tag_);
        if (close == std::string::npos) {
          // The last `keep` bytes may be the start of the closing tag, split between fragments, so
          // they wait; once shown they could not be taken back.
          size_t keep = PartialSuffix(pending_, close_tag_);
          std::string_view out(pending_.data(), pending_.size() - keep);
          Show("thinking", out);
          thinking_shown_ += out;
          pending_.erase(0, out.size());
          return;
        }
        Show("thinking", std::string_view(pending_).substr(0, close));
        thinking_shown_ += pending_.substr(0, close);
        pending_.erase(0, close + close_tag_.size());
        stage_ = Stage::kAnswerLead;
        continue;
      }
      case Stage::kAnswerLead: {
        // Blanks between the block and the answer are dropped, even when they span several
        // fragments.
        size_t i = pending_.find_first_not_of(" \t\r\n");
        if (i == std::string::npos) {
          pending_.clear();
          return;
        }
        pending_.erase(0, i);
        stage_ = Stage::kAnswer;
        continue;
      }
      case Stage::kAnswer: {
        if (watch_bare_close_) {
          // The template may have opened the block: a closing tag ends reasoning shown so far.
          ThinkClose close = FindThinkClose(pending_);
          if (close.pos != std::string::npos) {
            Answer(std::string_view(pending_).substr(0, close.pos));
            pending_.erase(0, close.pos + close.length);
            watch_bare_close_ = false;
            closed_without_open_ = true;
            // answer_ starts over because what it held was reasoning; otherwise Finish would
            // compare the real answer with it and could show nothing.
            answer_.clear();
            answer_shown_ = 0;
            held_ = false;
            stage_ = Stage::kAnswerLead;
            continue;
          }
          size_t keep =
              std::max(PartialSuffix(pending_, "</think>"), PartialSuffix(pending_, "</thinking>"));
          Answer(std::string_view(pending_).substr(0, pending_.size() - keep));
          pending_.erase(0, pending_.size() - keep);
          return;
        }
        Answer(pending_);
        pending_.clear();
        return;
      }
    }
  }
}

void ReplyFilter::Answer(std::string_view text) {
  answer_ += text;
  if (held_) return;
  std::string_view all(answer_);
  size_t show_to = all.size();
  for (size_t q = answer_shown_; q < all.size(); ++q) {
    char c = all[q];
    if (c != '<' && c != '[' && c != '{' && c != '`') continue;
    CallStart start = ProbeCallStart(all.substr(q), q == 0 || all[q - 1] == '\n');
    if (start == CallStart::kNo) continue;
    // Only a certain call sets held_. After a possible one the next fragment probes again from the
    // same place: "Hi <tool" shows "Hi " and stops at 3; a following "_call>" makes it kYes, while
    // "s>" makes it kNo and shows "<tools>".
    held_ = start == CallStart::kYes;
    show_to = q;
    break;
  }
  Show("assistant", all.substr(answer_shown_, show_to - answer_shown_));
  answer_shown_ = show_to;
}

void ReplyFilter::Finish(Message& message) {
  ThinkSplit split = SplitThinking(message.Content);
  std::string content = std::move(split.answer);
  std::string thinking = std::move(split.thinking);
  if (message.ToolCalls.empty()) {
    TextReply read = ReadTextToolCalls(content, tools_);
    content = std::move(read.text);
    thinking += read.thinking;
    message.ToolCalls = std::move(read.calls);
  }
  message.Content = content;
  if (!on_delta_) return;
  // Reasoning shown as answer text before a bare closing tag is not shown again.
  if (!closed_without_open_ && thinking.starts_with(thinking_shown_)) {
    Show("thinking", std::string_view(thinking).substr(thinking_shown_.size()));
  }
  // More goes out only when the final content extends what is on the screen. Markup held back that
  // proved to be no call is still in `content` and appears here; that of a call is gone.
  std::string_view shown = std::string_view(answer_).substr(0, answer_shown_);
  if (content.starts_with(shown)) Show("assistant", std::string_view(content).substr(shown.size()));
}

}  // namespace mivo::ai
