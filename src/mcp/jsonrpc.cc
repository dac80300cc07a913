/*
 * Builds the JSON-RPC messages sent to a server and sorts and reads the ones that come back.
 * Classify decides what a message is before its fields are used; ResponseError then turns an error
 * reply into text, and Excerpt keeps quoted server data short. The functions share no state, and
 * the readers accept input of the wrong shape instead of failing on it.
 */
#include "mcp/jsonrpc.h"

namespace mivo::mcp {

Json RequestMessage(int64_t id, std::string_view method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  // JSON-RPC allows only an object or an array as params, so a null is left out rather than
  // written.
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

Json NotificationMessage(std::string_view method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

Json ResultMessage(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json ErrorMessage(const Json& id, int code, std::string_view message) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = Json{{"code", code}, {"message", message}};
  return m;
}

MessageKind Classify(const Json& message) {
  if (!message.is_object()) return MessageKind::kInvalid;
  auto method = message.find("method");
  // A null id counts as none, so an error reply with "id": null ends as kInvalid.
  bool has_id = message.contains("id") && !message["id"].is_null();
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::kInvalid;
    return has_id ? MessageKind::kRequest : MessageKind::kNotification;
  }
  if (has_id && (message.contains("result") || message.contains("error"))) {
    return MessageKind::kResponse;
  }
  return MessageKind::kInvalid;
}

Error ResponseError(const Json& error) {
  std::string message = "unknown error";
  std::string code;
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) {
      message = m->get<std::string>();
    }
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) {
      code = std::to_string(c->get<int64_t>());
    }
    // Code -32602, message "bad" and data "x" give "bad: x (code -32602)".
    if (auto d = error.find("data"); d != error.end() && !d->is_null()) {
      message += ": " + (d->is_string()
                             ? d->get<std::string>()
                             : Excerpt(d->dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
  } else if (error.is_string()) {
    message = error.get<std::string>();
  }
  if (code.empty()) return Error::New(message);
  return Errorf("{} (code {})", message, code);
}

std::string StringField(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string Excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[cut] is the first byte dropped. With max 2, "aé" (61 C3 A9) starts on the continuation
  // byte A9, backs up to C3 and gives "a...".
  size_t cut = max;
  // Back up over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace mivo::mcp
