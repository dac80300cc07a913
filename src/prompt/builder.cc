/*
 * Compiles a template once into a list of literal and placeholder pieces, then fills it as often
 * as needed. New does all syntax checking and stores the position of each placeholder, so Replace
 * can name the place of a missing value without the original text. Replace first lets the
 * registered providers update the caller's map, then joins the pieces in order.
 */
#include "prompt/builder.h"

#include <cctype>

#include "core/strings.h"

namespace mivo::prompt {

namespace {

constexpr const char* kName = "prompt";

bool IsIdentifier(std::string_view s) {
  // The casts matter: passing a negative char to the cctype functions is undefined behaviour.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

int LineOf(const std::string& text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

}  // namespace

std::expected<Builder, Error> Builder::New(const std::string& text) {
  Builder b;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string::npos) {
      b.pieces_.push_back({false, text.substr(pos), 0, 0});
      break;
    }
    if (open > pos) b.pieces_.push_back({false, text.substr(pos, open - pos), 0, 0});
    int line = LineOf(text, open);
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) {
      return std::unexpected(Errorf("template: {}:{}: unclosed action", kName, line));
    }
    std::string_view action = TrimSpace(std::string_view(text).substr(open + 2, close - open - 2));
    // The size test covers an empty action and a lone dot before action[0] is read. White space
    // inside the braces was trimmed, so "{{ .NAME }}" is valid.
    if (action.size() < 2 || action[0] != '.' || !IsIdentifier(action.substr(1))) {
      return std::unexpected(
          Errorf("template: {}:{}: unexpected \"{}\" in action", kName, line, action));
    }
    size_t line_start = text.rfind('\n', open);
    // A zero-based column, moved past the braces: in "ab {{.X}}" `open` is 3 and the stored column
    // 5.
    int column = static_cast<int>(open - (line_start == std::string::npos ? 0 : line_start + 1));
    b.pieces_.push_back({true, std::string(action.substr(1)), line, column + 2});
    pos = close + 2;
  }
  return b;
}

void Builder::Register(const std::string& name, ValueProvider provider) {
  callbacks_[name] = std::move(provider);
}

std::expected<std::string, Error> Builder::Replace(
    std::map<std::string, std::string>& values) const {
  for (const auto& [name, provider] : callbacks_) {
    auto value = provider();
    // A failed provider is skipped silently: the caller's own value stays, and without one a
    // placeholder of that name fails below. The changes to `values` remain even if Replace then
    // fails.
    if (value) values[name] = *value;
  }
  std::string out;
  for (const Piece& p : pieces_) {
    if (!p.is_placeholder) {
      out += p.text;
      continue;
    }
    auto it = values.find(p.text);
    if (it == values.end()) {
      return std::unexpected(
          Errorf("template: {}:{}:{}: executing \"{}\" at <.{}>: map has no entry for key \"{}\"",
                 kName, p.line, p.column, kName, p.text, p.text));
    }
    out += it->second;
  }
  return out;
}

}  // namespace mivo::prompt
