/*
 * Reads paged lists from an MCP server and turns its JSON replies into prompt records and plain
 * text. ListPaged does the talking and hands back raw items; ReadPrompts then picks out the usable
 * ones, while PromptText and ResourceText flatten a single result. Replies come from another
 * program, so the shape of a value is tested before it is entered, and entries of the wrong shape
 * are skipped.
 */
#include "mcp/prompts.h"

#include <fmt/format.h>

#include <set>

#include "core/text_format.h"

namespace mivo::mcp {

namespace {

// A server whose list never ends is cut off here.
constexpr int kMaxPages = 1000;

// Content without text is replaced by a short label, such as "[image image/png]", so that the
// reader learns something was there. A value that is no object gives "", which PromptText drops.
std::string ContentText(const Json& c) {
  if (!c.is_object()) return "";
  std::string type = StringField(c, "type");
  if (type == "text") return StringField(c, "text");
  if (type == "resource" && c.contains("resource") && c["resource"].is_object()) {
    const Json& r = c["resource"];
    if (r.contains("text")) return StringField(r, "text");
    return fmt::format("[resource {} ({})]", StringField(r, "uri"), StringField(r, "mimeType"));
  }
  return fmt::format("[{} {}]", type, StringField(c, "mimeType"));
}

}  // namespace

// All or nothing: an error on a later page discards the items already gathered, so a caller never
// takes part of a list for the whole.
std::expected<std::vector<Json>, Error> ListPaged(Connection& conn, const CancelCtx& ctx,
                                                  const std::string& method, const char* key,
                                                  const std::string& what) {
  std::vector<Json> items;
  std::set<std::string> cursors;
  Json cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    // The first request carries no cursor; later ones send back the one from the previous reply.
    Json params = cursor.is_null() ? Json() : Json{{"cursor", cursor}};
    auto reply = conn.Request(ctx, method, std::move(params));
    if (!reply) return std::unexpected(reply.error());
    auto list = reply->is_object() ? reply->find(key) : reply->end();
    if (!reply->is_object() || list == reply->end() || !list->is_array()) {
      return std::unexpected(Errorf("the reply holds no list of {}", key));
    }
    for (Json& item : *list) items.push_back(std::move(item));
    std::string next = StringField(*reply, "nextCursor");
    if (next.empty()) return items;
    // A repeated cursor would lead through the same pages again, so it ends the reading at once
    // instead of at the page limit.
    if (!cursors.insert(next).second) {
      return std::unexpected(Errorf("the server gave the page cursor {} twice", Quote(next)));
    }
    cursor = next;
  }
  // Reached only when the last permitted page still names a next one; a list of exactly kMaxPages
  // pages is returned above.
  return std::unexpected(Errorf("the {} has more than {} pages", what, kMaxPages));
}

std::vector<PromptInfo> ReadPrompts(const std::vector<Json>& items) {
  std::vector<PromptInfo> out;
  for (const Json& p : items) {
    if (!p.is_object() || StringField(p, "name").empty()) continue;
    PromptInfo info{StringField(p, "name"), StringField(p, "description"), {}};
    if (auto args = p.find("arguments"); args != p.end() && args->is_array()) {
      for (const Json& a : *args) {
        // An argument without a name is dropped, but its prompt stays.
        if (!a.is_object() || StringField(a, "name").empty()) continue;
        info.arguments.push_back(
            {StringField(a, "name"), StringField(a, "description"), a.value("required", false)});
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string PromptText(const Json& result) {
  std::vector<std::string> parts;
  if (result.is_object() && result.contains("messages") && result["messages"].is_array()) {
    for (const Json& m : result["messages"]) {
      if (!m.is_object()) continue;
      std::string text = ContentText(m.value("content", Json()));
      if (!text.empty()) parts.push_back(std::move(text));
    }
  }
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

// Unlike PromptText, this keeps empty texts and joins with a single line break.
std::string ResourceText(const Json& result) {
  std::vector<std::string> parts;
  if (result.is_object() && result.contains("contents") && result["contents"].is_array()) {
    for (const Json& c : result["contents"]) {
      if (!c.is_object()) continue;
      if (c.contains("text")) {
        parts.push_back(StringField(c, "text"));
      } else {
        parts.push_back(fmt::format("[binary content {} ({})]", StringField(c, "uri"),
                                    StringField(c, "mimeType")));
      }
    }
  }
  return fmt::format("{}", fmt::join(parts, "\n"));
}

}  // namespace mivo::mcp
