// The task list in the extraction model's reply: finding the JSON array and decoding it.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "coding/plan/plan_parse.h"
#include "coding/plan/taskdeps.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "core/utf8.h"

namespace mivo::coding {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kFence = "```";

// Position of the "]" that closes the "[" at `open`, skipping JSON strings; npos when unbalanced.
size_t MatchingBracket(std::string_view text, size_t open) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The text from the first "[" to the last "]", after cutting at the last fence (which closes a
// fenced reply and drops the commentary after it).
std::expected<std::string, Error> OutermostArray(std::string text) {
  if (size_t fence = text.rfind(kFence); fence != std::string::npos) {
    text.resize(fence);
    text.erase(text.find_last_not_of(" \t\r\n\v\f") + 1);
  }
  size_t first = text.find('[');
  size_t last = text.rfind(']');
  if (first == std::string::npos || last == std::string::npos || first >= last) {
    return std::unexpected(Error::New("no JSON array found in model output"));
  }
  return text.substr(first, last - first + 1);
}

bool IsJSON(const std::string& text) { return Json::accept(SanitizeUtf8(text)); }

// The first valid, non-empty JSON array of objects in `text`; only a few candidates are tried,
// so a reply full of brackets costs little.
std::optional<std::string> ArrayOfObjects(std::string_view text) {
  constexpr int kMaxCandidates = 16;
  int tried = 0;
  for (size_t open = text.find('['); open != text.npos && tried < kMaxCandidates;
       open = text.find('[', open + 1)) {
    size_t next = text.find_first_not_of(" \t\r\n", open + 1);
    if (next == text.npos || text[next] != '{') continue;
    ++tried;
    size_t close = MatchingBracket(text, open);
    if (close == text.npos) continue;
    std::string candidate(text.substr(open, close - open + 1));
    Json doc = Json::parse(SanitizeUtf8(candidate), nullptr, /*allow_exceptions=*/false);
    if (doc.is_array() && !doc.empty() &&
        std::all_of(doc.begin(), doc.end(), [](const Json& e) { return e.is_object(); })) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool KeyIs(const std::string& key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  }
  return true;
}

// A string value; null leaves the field as it is, any other type fails.
Error ReadString(const Json& value, std::string_view key, std::string& field) {
  if (value.is_null()) return {};
  if (!value.is_string()) {
    return Errorf("cannot decode {} of type {} into a string", key, value.type_name());
  }
  field = value.get<std::string>();
  return {};
}

Error ReadStringList(const Json& value, std::string_view key, std::vector<std::string>& field) {
  if (value.is_null()) return {};
  if (!value.is_array()) {
    return Errorf("cannot decode {} of type {} into an array of strings", key, value.type_name());
  }
  field.clear();
  for (const Json& item : value) {
    if (item.is_null()) {
      field.emplace_back();
    } else if (item.is_string()) {
      field.push_back(item.get<std::string>());
    } else {
      return Errorf("cannot decode an element of {} of type {} into a string", key,
                    item.type_name());
    }
  }
  return {};
}

// Keys are matched without regard to case and in document order, so a later key wins.
Error DecodeTask(const Json& value, ParsedPlanTask& task) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Errorf("cannot decode {} into a task object", value.type_name());
  for (const auto& [key, v] : value.items()) {
    Error err;
    if (KeyIs(key, "description")) {
      err = ReadString(v, "description", task.description);
    } else if (KeyIs(key, "prompt")) {
      err = ReadString(v, "prompt", task.prompt);
    } else if (KeyIs(key, "subagent_type")) {
      err = ReadString(v, "subagent_type", task.subagent_type);
    } else if (KeyIs(key, "depends_on")) {
      err = ReadStringList(v, "depends_on", task.depends_on);
    }
    if (err) return err;
  }
  return {};
}

std::expected<std::vector<ParsedPlanTask>, Error> DecodeTasks(const std::string& raw) {
  Json doc;
  try {
    // The reader rejects invalid UTF-8; a model's stray byte should not fail the whole list.
    doc = Json::parse(SanitizeUtf8(raw));
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t tag = what.find("] "); what.starts_with("[json.exception.") && tag != what.npos) {
      what.remove_prefix(tag + 2);
    }
    return std::unexpected(Error::New(std::string(what)));
  }
  std::vector<ParsedPlanTask> tasks;
  if (doc.is_null()) return tasks;
  if (!doc.is_array()) {
    return std::unexpected(Errorf("cannot decode {} into an array of tasks", doc.type_name()));
  }
  for (size_t i = 0; i < doc.size(); ++i) {
    ParsedPlanTask task;
    if (Error err = DecodeTask(doc[i], task)) {
      return std::unexpected(Errorf("element {}: {}", i, err));
    }
    tasks.push_back(std::move(task));
  }
  return tasks;
}

}  // namespace

std::expected<std::string, Error> ExtractJSONArray(const std::string& model_output) {
  std::string text(TrimSpace(model_output));
  if (text.starts_with("```json")) text.erase(0, 7);
  if (text.starts_with(kFence)) text.erase(0, kFence.size());
  text = std::string(TrimSpace(text));

  auto outermost = OutermostArray(text);
  if (outermost && IsJSON(*outermost)) return outermost;
  // A task's prompt often quotes a fenced code block; cutting at that fence cuts the array
  // itself. Look for an array of objects matched bracket by bracket outside JSON strings.
  if (auto matched = ArrayOfObjects(text)) return *matched;
  return outermost;
}

std::expected<std::vector<Task>, Error> ParsePlanTasksJSON(const std::string& raw) {
  auto parsed = DecodeTasks(raw);
  if (!parsed) return std::unexpected(Errorf("invalid JSON: {}", parsed.error()));
  return BuildTasksFromParsed(*parsed);
}

std::expected<std::vector<Task>, Error> BuildTasksFromParsed(
    const std::vector<ParsedPlanTask>& parsed) {
  std::vector<Task> tasks;
  for (size_t j = 0; j < parsed.size(); ++j) {
    const ParsedPlanTask& p = parsed[j];
    std::string description(TrimSpace(p.description));
    std::string prompt(TrimSpace(p.prompt));
    if (description.empty() || prompt.empty()) {
      return std::unexpected(Errorf("task {}: missing description or prompt", j));
    }
    std::string type(TrimSpace(p.subagent_type));
    if (type.empty()) type = "general";
    if (type != "general" && type != "explorer") {
      return std::unexpected(
          Errorf("task {}: invalid subagent_type {} (use general or explorer)", j, Quote(type)));
    }
    auto deps = ResolveDependsOn(p.depends_on, tasks);
    if (!deps) return std::unexpected(Errorf("task {} ({}): {}", j, description, deps.error()));
    for (int d : *deps) {
      if (d < 0 || static_cast<size_t>(d) >= j) {
        return std::unexpected(
            Errorf("task {} ({}): depends_on references task index {} which is not strictly prior",
                   j, description, d));
      }
    }
    tasks.push_back({std::move(description), std::move(prompt), std::move(type), std::move(*deps)});
  }
  if (TasksHaveCycle(tasks)) return std::unexpected(Error::New("dependency cycle in parsed tasks"));
  return tasks;
}

}  // namespace mivo::coding
