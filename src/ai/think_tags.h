// Reasoning a model writes into its answer between <think> and </think> (or <thinking> tags),
// also when the chat template already opened the block and only the closing tag shows. Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mivo::ai {

struct ThinkSplit {
  std::string thinking;
  std::string answer;  // white space after the closing tag dropped
};

// A reply that opens with a think block (white space before it allowed) is split at its closing
// tag, or is all thinking when the block never closes; a reply with a closing tag and no opening
// one is thinking up to that tag. Anything else is all answer, unchanged.
ThinkSplit SplitThinking(std::string_view content);

// The opening tag `s` begins with (after white space): its closing tag; empty when none. kMaybe
// tells that `s` is still too short to say.
struct ThinkOpen {
  enum State { kNo, kMaybe, kYes } state = kNo;
  size_t length = 0;           // of the white space and the opening tag
  std::string_view close_tag;  // "</think>" or "</thinking>"
};
ThinkOpen ProbeThinkOpen(std::string_view s);

// The first closing tag in `s`: its position and length; npos when there is none.
struct ThinkClose {
  size_t pos = std::string_view::npos;
  size_t length = 0;
};
ThinkClose FindThinkClose(std::string_view s);

// How many bytes at the end of `s` could begin `tag`: text to hold back while a stream may still
// complete the tag.
size_t PartialSuffix(std::string_view s, std::string_view tag);

}  // namespace mivo::ai
