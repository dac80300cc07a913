/*
 * Flattens a tool call's result into one text for the model and the transcript. FormatToolResult
 * walks the content items in order, takes text items as they are and has Summary describe the
 * others in one bracketed line, so binary data never reaches the text. The parts are joined by
 * newlines.
 */
#include "mcp/tool_result.h"

#include <fmt/format.h>

#include <vector>

namespace mivo::mcp {

namespace {

// "12 bytes", "3.4 KB", "1.2 MB": the size of base64 data once decoded.
std::string DecodedSize(const std::string& base64) {
  // Four base64 characters carry three bytes, less one for each "=" at the end: 16 characters
  // ending in "==" give 16 / 4 * 3 - 2 = 10 bytes. The check below keeps data made of little but
  // padding from wrapping below zero.
  size_t padding = 0;
  for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) ++padding;
  size_t bytes = base64.size() / 4 * 3;
  bytes = bytes > padding ? bytes - padding : 0;
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  if (bytes < 1000 * 1000) return fmt::format("{:.1f} KB", bytes / 1000.0);
  return fmt::format("{:.1f} MB", bytes / 1e6);
}

std::string WithMime(const std::string& what, const std::string& mime) {
  return mime.empty() ? what : what + " (" + mime + ")";
}

std::string Summary(const Json& content) {
  std::string type = StringField(content, "type");
  if (type == "image" || type == "audio") {
    return fmt::format("[{}: {}, {}]", type,
                       StringField(content, "mimeType").empty() ? "unknown type"
                                                                : StringField(content, "mimeType"),
                       DecodedSize(StringField(content, "data")));
  }
  if (type == "resource_link") {
    std::string name = StringField(content, "name");
    std::string uri = StringField(content, "uri");
    std::string line = "[resource link: " + (name.empty() ? uri : name + " <" + uri + ">");
    std::string description = StringField(content, "description");
    if (!description.empty()) line += " - " + description;
    return WithMime(line, StringField(content, "mimeType")) + "]";
  }
  if (type == "resource") {
    auto resource = content.find("resource");
    // An embedded resource without its object has nothing to describe, and reading fields from it
    // must be avoided.
    if (resource == content.end() || !resource->is_object()) return "[resource]";
    std::string what = "[resource: " + StringField(*resource, "uri");
    what = WithMime(what, StringField(*resource, "mimeType"));
    if (resource->contains("text")) {
      return fmt::format("{}, {} characters of text]", what, StringField(*resource, "text").size());
    }
    return fmt::format("{}, {}]", what, DecodedSize(StringField(*resource, "blob")));
  }
  return fmt::format("[{} content]", type.empty() ? "untyped" : type);
}

}  // namespace

ToolResultText FormatToolResult(const Json& result) {
  ToolResultText out;
  if (!result.is_object()) return out;
  out.is_error = result.value("isError", false);
  std::vector<std::string> parts;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const Json& c : *content) {
      if (!c.is_object()) continue;
      if (StringField(c, "type") == "text") {
        parts.push_back(StringField(c, "text"));
      } else {
        parts.push_back(Summary(c));
      }
    }
  }
  // Structured content is a fallback, used only when no content item gave a part. A text item with
  // empty text still counts as a part, so it keeps the fallback out.
  if (parts.empty()) {
    if (auto structured = result.find("structuredContent"); structured != result.end()) {
      parts.push_back(structured->dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  out.text = fmt::format("{}", fmt::join(parts, "\n"));
  return out;
}

}  // namespace mivo::mcp
