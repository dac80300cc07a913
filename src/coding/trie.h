// A prefix tree of words, stored by Unicode code point, for completing commands.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mivo::coding {

struct Node {
  std::map<char32_t, std::unique_ptr<Node>> children;
  bool isEnd = false;
};

class Trie {
 public:
  Trie() : root_(std::make_unique<Node>()) {}

  void Insert(const std::string& word);
  // Every stored word that begins with `prefix` (the prefix itself when it is a word).
  std::vector<std::string> AutoComplete(const std::string& prefix) const;
  // `prefix` extended by the characters that every stored word beginning with it shares.
  std::string LongestCommonPrefix(const std::string& prefix) const;

 private:
  const Node* Walk(const std::string& prefix) const;
  std::unique_ptr<Node> root_;
};

inline Trie NewTrie() { return Trie(); }

}  // namespace mivo::coding
