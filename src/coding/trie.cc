/*
 * Keeps words as paths of code points below a root node and answers prefix queries by first
 * walking to the prefix's node. Splitting by code point instead of by byte makes branches fall
 * between characters, not inside one.
 */
#include "coding/trie.h"

#include "core/utf8.h"

namespace mivo::coding {

namespace {

std::vector<char32_t> CodePoints(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = Utf8SequenceLength(std::string_view(s).substr(i));
    // An invalid byte becomes one U+FFFD and advances by one, so the loop still ends; different
    // invalid bytes then share a node.
    if (len == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(DecodeUtf8(std::string_view(s).substr(i, len)));
      i += len;
    }
  }
  return out;
}

void Collect(const Node& node, std::string& word, std::vector<std::string>& out) {
  if (node.isEnd) out.push_back(word);
  for (const auto& [c, child] : node.children) {
    size_t size = word.size();
    AppendUtf8(word, c);
    Collect(*child, word, out);
    // Undoes the append, whose length in bytes varies, before the next sibling.
    word.resize(size);
  }
}

}  // namespace

void Trie::Insert(const std::string& word) {
  Node* node = root_.get();
  for (char32_t c : CodePoints(word)) {
    auto& child = node->children[c];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->isEnd = true;
}

const Node* Trie::Walk(const std::string& prefix) const {
  const Node* node = root_.get();
  for (char32_t c : CodePoints(prefix)) {
    auto it = node->children.find(c);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

std::vector<std::string> Trie::AutoComplete(const std::string& prefix) const {
  std::vector<std::string> out;
  const Node* node = Walk(prefix);
  if (node == nullptr) return out;
  std::string word = prefix;
  Collect(*node, word, out);
  return out;
}

std::string Trie::LongestCommonPrefix(const std::string& prefix) const {
  const Node* node = Walk(prefix);
  if (node == nullptr) return prefix;
  std::string out = prefix;
  // Stops at a complete word or a fork: with "help" and "helmet" stored, "h" yields "hel".
  while (!node->isEnd && node->children.size() == 1) {
    const auto& [c, child] = *node->children.begin();
    AppendUtf8(out, c);
    node = child.get();
  }
  return out;
}

}  // namespace mivo::coding
