/*
 * Replaces text by exact match after first counting the matches. The count decides the outcome:
 * none is refused, several are refused unless all are to be replaced, and only then is the new
 * text built. Refusals come back as text in the result, with empty content.
 */
#include "tools/string_edit.h"

#include "core/strings.h"
#include "core/utf8.h"

namespace mivo::tools {

namespace {

constexpr const char* kMultipleMatches =
    "Found multiple matches for oldString. Provide more surrounding lines in oldString to "
    "identify the correct match. Either provide a larger string with more surrounding context to "
    "make it unique or use replaceAll to change every instance of oldString.";

size_t CountOccurrences(std::string_view content, std::string_view old) {
  // One match before each character and one at the end: "abc" gives 4 and empty content gives 1.
  if (old.empty()) return CountCodePoints(content) + 1;
  size_t count = 0;
  // The search resumes behind each match, so "aa" is counted twice in "aaaa", not three times.
  for (size_t at = content.find(old); at != std::string_view::npos;
       at = content.find(old, at + old.size())) {
    ++count;
  }
  return count;
}

}  // namespace

StringEdit ApplyStringEdit(std::string_view content, std::string_view old_string,
                           std::string_view new_string, bool replace_all,
                           std::string_view write_tool) {
  size_t count = CountOccurrences(content, old_string);
  if (count == 0) return {"", "oldString not found in content"};
  if (old_string.empty() && replace_all && !content.empty()) {
    // Would put newString between every two characters.
    return {"",
            "oldString is empty; replaceAll with an empty oldString would insert "
            "newString between every pair of characters. Give the exact text to replace, or "
            "use " +
                std::string(write_tool) + " to replace the whole text."};
  }
  if (count > 1 && !replace_all) return {"", kMultipleMatches};
  // Only empty content gets here with an empty oldString, since the checks above refuse the other
  // cases; the result is simply newString.
  if (old_string.empty()) return {std::string(new_string) + std::string(content), ""};
  if (replace_all) return {ReplaceAll(content, old_string, new_string), ""};
  // Exactly one match is left at this point, so the search cannot fail.
  size_t at = content.find(old_string);
  std::string updated(content.substr(0, at));
  updated.append(new_string).append(content.substr(at + old_string.size()));
  return {updated, ""};
}

}  // namespace mivo::tools
