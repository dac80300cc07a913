// Prompt templates: text with {{.NAME}} placeholders filled from a map of values. Only that form
// is template syntax; values are inserted literally. A malformed action or a name with no value
// is an error naming the line, as a template engine reports it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace mivo::prompt {

// Provides the value of one name at Replace time.
using ValueProvider = std::function<std::expected<std::string, Error>()>;

class Builder {
 public:
  // Parses the template text.
  [[nodiscard]] static std::expected<Builder, Error> New(const std::string& template_text);

  // Registers a provider whose value, when it succeeds, replaces the caller's value of `name`.
  void Register(const std::string& name, ValueProvider provider);

  // Fills the placeholders. Provider values are written into `values` first.
  [[nodiscard]] std::expected<std::string, Error> Replace(
      std::map<std::string, std::string>& values) const;

 private:
  struct Piece {
    bool is_placeholder;
    std::string text;  // literal text, or the placeholder's name
    int line;
    int column;
  };
  std::vector<Piece> pieces_;
  std::map<std::string, ValueProvider> callbacks_;
};

[[nodiscard]] inline std::expected<Builder, Error> NewBuilder(const std::string& template_text) {
  return Builder::New(template_text);
}

}  // namespace mivo::prompt
