// The JSON-RPC 2.0 messages that MCP exchanges: requests (with an id), notifications (without),
// and responses carrying a result or an error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivo::mcp {

// Messages keep the key order in which the server wrote them (tool schemas pass through as sent).
using Json = nlohmann::ordered_json;

inline constexpr int kMethodNotFound = -32601;

Json RequestMessage(int64_t id, std::string_view method, Json params);
Json NotificationMessage(std::string_view method, Json params);
Json ResultMessage(const Json& id, Json result);
Json ErrorMessage(const Json& id, int code, std::string_view message);

enum class MessageKind { kRequest, kNotification, kResponse, kInvalid };

MessageKind Classify(const Json& message);

// The error object of a response as an error: "<message> (code <code>)" and its data, if any.
Error ResponseError(const Json& error);

// The string member `key` of `object`; "" when it is missing or not a string (or `object` is not
// an object).
std::string StringField(const Json& object, const char* key);

// At most `max` bytes of the text, cut at a character boundary, with "..." when cut: for errors
// and logs that quote what a server sent.
std::string Excerpt(std::string_view text, size_t max = 200);

}  // namespace mivo::mcp
