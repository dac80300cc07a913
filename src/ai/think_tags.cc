/*
 * Separates a model's reasoning from its answer with plain prefix checks and searches.
 * SplitThinking asks ProbeThinkOpen for an opening tag and then accepts only that tag's partner as
 * the end; with no opening tag it falls back on FindThinkClose, which takes either closing tag.
 * PartialSuffix stands apart and serves text that is still arriving.
 */
#include "ai/think_tags.h"

#include <algorithm>
#include <array>

namespace mivo::ai {

namespace {

struct TagPair {
  std::string_view open, close;
};
constexpr std::array<TagPair, 2> kTags = {{{"<think>", "</think>"}, {"<thinking>", "</thinking>"}}};

size_t LeadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

std::string AfterBlanks(std::string_view s) { return std::string(s.substr(LeadingBlanks(s))); }

}  // namespace

ThinkOpen ProbeThinkOpen(std::string_view s) {
  size_t lead = LeadingBlanks(s);
  std::string_view rest = s.substr(lead);
  ThinkOpen out;
  if (rest.empty()) {
    out.state = ThinkOpen::kMaybe;
    return out;
  }
  for (const TagPair& t : kTags) {
    if (rest.starts_with(t.open)) return {ThinkOpen::kYes, lead + t.open.size(), t.close};
    // After "<think" both tags are still possible, which keeps the state at kMaybe until more text
    // arrives.
    if (t.open.starts_with(rest)) out.state = ThinkOpen::kMaybe;
  }
  return out;
}

ThinkClose FindThinkClose(std::string_view s) {
  ThinkClose best;
  for (const TagPair& t : kTags) {
    size_t p = s.find(t.close);
    // npos is the largest size_t, so a missing tag never wins and the earlier of two found tags
    // does.
    if (p < best.pos) best = {p, t.close.size()};
  }
  return best;
}

size_t PartialSuffix(std::string_view s, std::string_view tag) {
  // Longest first, and never the whole tag: "abc</th" against "</think>" gives 4.
  for (size_t n = std::min(s.size(), tag.size() - 1); n > 0; --n) {
    if (tag.starts_with(s.substr(s.size() - n))) return n;
  }
  return 0;
}

ThinkSplit SplitThinking(std::string_view content) {
  ThinkOpen open = ProbeThinkOpen(content);
  if (open.state == ThinkOpen::kYes) {
    std::string_view rest = content.substr(open.length);
    size_t close = rest.find(open.close_tag);
    if (close == std::string_view::npos) return {std::string(rest), ""};
    return {std::string(rest.substr(0, close)),
            AfterBlanks(rest.substr(close + open.close_tag.size()))};
  }
  // kMaybe lands here too: a finished reply of just "<thi" is an answer.
  ThinkClose close = FindThinkClose(content);
  if (close.pos == std::string_view::npos) return {"", std::string(content)};
  return {std::string(content.substr(0, close.pos)),
          AfterBlanks(content.substr(close.pos + close.length))};
}

}  // namespace mivo::ai
