// Elicitation: a server's question to the user during a tool call ("elicitation/create", form
// mode). The form's fields come from the request's flat schema (strings, enums, numbers,
// integers, booleans) with their defaults. The user sees it as one question and answers with
// "name=value" pairs (separated by ";" or new lines); an empty answer takes the defaults, and
// "decline" or "cancel" refuse; an answer that starts with "no" (what a headless run answers)
// declines. Pure functions except AskElicitation, which waits for the user.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/output.h"
#include "mcp/jsonrpc.h"

namespace mivo::mcp {

// Asks the user a server's question: the params of "elicitation/create" in, its result out.
using Elicitor = std::function<Json(const CancelCtx& ctx, const Json& params)>;

struct FormField {
  std::string name;
  std::string type;  // "string", "number", "integer" or "boolean"
  std::string title;
  std::string description;
  std::vector<std::string> choices;  // for a string field with "enum" (or "oneOf" consts)
  Json default_value;                // null when the schema gives none
  bool required = false;
};

struct ElicitationForm {
  std::string message;
  std::vector<FormField> fields;
};

// Reads the request; fails for a mode other than form, or a schema that is not a flat object.
[[nodiscard]] std::expected<ElicitationForm, Error> ReadElicitation(const Json& params);

// The question the user sees.
std::string ElicitationQuestion(const std::string& server, const ElicitationForm& form);

// The result for the user's answer: {"action":"accept","content":{...}} with the defaults filled
// in, {"action":"decline"} or {"action":"cancel"}; an error names what is wrong with the answer.
[[nodiscard]] std::expected<Json, Error> ElicitationAnswer(const ElicitationForm& form,
                                                           const std::string& answer);

// The result that takes every default without asking.
Json AcceptDefaults(const ElicitationForm& form);

// Asks through `out` (a question event) and waits for the answer or `ctx`; an answer the form
// cannot take is asked again with the reason, a few times, then the request is cancelled.
Json AskElicitation(const CancelCtx& ctx, OutputChannel& out, const std::string& server,
                    const Json& params);

}  // namespace mivo::mcp
