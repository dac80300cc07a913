/*
 * Turns a server's form request into one text question and the user's reply into the JSON result.
 * AskElicitation drives the steps: ReadElicitation checks the schema and builds the form,
 * ElicitationQuestion prints it, and ElicitationAnswer parses the reply against the same form.
 * Defaults are laid down first and the user's pairs written over them, so an empty reply is simply
 * a reply with no pairs. A form that cannot be read is declined without asking, and a reply that
 * cannot be parsed leads to a new question headed by the error.
 */
#include "mcp/elicitation.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/log.h"
#include "core/strings.h"

namespace mivo::mcp {

namespace {

// How often an answer the form cannot take is asked again.
constexpr int kMaxAsks = 3;

Json Action(const char* action) { return Json{{"action", action}}; }

// The pieces of `text` between any of the characters of `seps`.
std::vector<std::string_view> SplitAt(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find_first_of(seps);
    // With no separator left, at is npos and the piece is the whole rest. Empty pieces are kept:
    // "a=1;;b=2" gives "a=1", "" and "b=2", and empty text gives one empty piece.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Collects the strings of "enum" and then the "const" strings of "oneOf"; entries of other kinds
// are skipped. An empty result means the field is not limited to a list.
std::vector<std::string> Choices(const Json& prop) {
  std::vector<std::string> out;
  if (auto e = prop.find("enum"); e != prop.end() && e->is_array()) {
    for (const Json& v : *e) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  if (auto one = prop.find("oneOf"); one != prop.end() && one->is_array()) {
    for (const Json& v : *one) {
      if (v.is_object() && v.contains("const") && v["const"].is_string()) {
        out.push_back(v["const"].get<std::string>());
      }
    }
  }
  return out;
}

// Strings appear without JSON quotes, the way the user would type them.
std::string Shown(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Converts typed text to the JSON type the field asks for, after trimming it. Errors start with
// the field name because they are shown to the user above the repeated question.
std::expected<Json, Error> ReadValue(const FormField& field, std::string_view text) {
  std::string raw(TrimSpace(text));
  if (field.type == "boolean") {
    std::string v = AsciiLower(raw);
    if (v == "true" || v == "yes" || v == "y") return Json(true);
    if (v == "false" || v == "no" || v == "n") return Json(false);
    return std::unexpected(Errorf("{}: answer true or false", field.name));
  }
  if (field.type == "integer") {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    // The whole text must be used up: "3.5" stops at the dot and is refused, as is a value outside
    // int64_t.
    if (ec != std::errc() || end != raw.data() + raw.size() || raw.empty()) {
      return std::unexpected(Errorf("{}: not a whole number", field.name));
    }
    return Json(n);
  }
  if (field.type == "number") {
    // JSON's own number syntax applies, so "1e3" passes and "05" does not. With exceptions off,
    // bad text gives a discarded value, which is not a number.
    Json n = Json::parse(raw, nullptr, false);
    if (!n.is_number()) return std::unexpected(Errorf("{}: not a number", field.name));
    return n;
  }
  // The comparison is exact, including upper and lower case, unlike that for booleans.
  if (!field.choices.empty() &&
      std::find(field.choices.begin(), field.choices.end(), raw) == field.choices.end()) {
    return std::unexpected(
        Errorf("{}: choose one of {}", field.name, fmt::join(field.choices, ", ")));
  }
  return Json(raw);
}

}  // namespace

std::expected<ElicitationForm, Error> ReadElicitation(const Json& params) {
  if (!params.is_object()) return std::unexpected(Error::New("the request has no parameters"));
  std::string mode = StringField(params, "mode");
  // A request that names no mode is treated as a form.
  if (!mode.empty() && mode != "form") {
    return std::unexpected(Errorf("mode {} is not supported", mode));
  }
  ElicitationForm form;
  form.message = StringField(params, "message");
  auto schema = params.find("requestedSchema");
  // Without a schema the form has no fields, and the user just accepts or refuses the message.
  if (schema == params.end() || !schema->is_object()) return form;
  std::vector<std::string> required;
  if (auto r = schema->find("required"); r != schema->end() && r->is_array()) {
    for (const Json& n : *r) {
      if (n.is_string()) required.push_back(n.get<std::string>());
    }
  }
  auto props = schema->find("properties");
  if (props == schema->end()) return form;
  if (!props->is_object())
    return std::unexpected(Error::New("the form's properties are not named"));
  for (const auto& [name, prop] : props->items()) {
    if (!prop.is_object()) return std::unexpected(Errorf("field {}: no schema", name));
    FormField f;
    f.name = name;
    f.type = StringField(prop, "type");
    f.choices = Choices(prop);
    // A list of choices without a type is enough to make a string field.
    if (f.type.empty() && !f.choices.empty()) f.type = "string";
    if (f.type != "string" && f.type != "number" && f.type != "integer" && f.type != "boolean") {
      return std::unexpected(Errorf("field {}: type {} is not supported", name, f.type));
    }
    f.title = StringField(prop, "title");
    f.description = StringField(prop, "description");
    // An explicit null default is the same as none, since later code tests for null.
    if (auto d = prop.find("default"); d != prop.end()) f.default_value = *d;
    f.required = std::find(required.begin(), required.end(), name) != required.end();
    form.fields.push_back(std::move(f));
  }
  return form;
}

std::string ElicitationQuestion(const std::string& server, const ElicitationForm& form) {
  std::string text = fmt::format("MCP server {} asks: {}", server, form.message);
  for (const FormField& f : form.fields) {
    std::string about = f.title.empty() ? f.description : f.title;
    if (!f.title.empty() && !f.description.empty()) about += ", " + f.description;
    std::string kind =
        f.choices.empty() ? f.type : "one of " + fmt::format("{}", fmt::join(f.choices, ", "));
    // A required field env with choices dev and prod, title Target and default dev reads: env (one
    // of dev, prod: Target) required [dev].
    text += fmt::format("\n  {} ({}{}{}){}", f.name, kind, about.empty() ? "" : ": ", about,
                        f.required ? " required" : "");
    if (!f.default_value.is_null()) text += fmt::format(" [{}]", Shown(f.default_value));
  }
  if (form.fields.empty()) {
    text += "\nAnswer with an empty line to accept, or \"decline\" or \"cancel\".";
  } else {
    text +=
        "\nAnswer name=value pairs separated by \";\" (the rest keep the values in brackets); an "
        "empty line accepts those, \"decline\" or \"cancel\" refuse.";
  }
  return text;
}

// Fields without a default are left out of the content, which is how ElicitationAnswer later
// notices a required one that is missing.
Json AcceptDefaults(const ElicitationForm& form) {
  Json content = Json::object();
  for (const FormField& f : form.fields) {
    if (!f.default_value.is_null()) content[f.name] = f.default_value;
  }
  return Json{{"action", "accept"}, {"content", std::move(content)}};
}

std::expected<Json, Error> ElicitationAnswer(const ElicitationForm& form,
                                             const std::string& answer) {
  std::string_view text = TrimSpace(answer);
  std::string lower = AsciiLower(text);
  if (lower == "cancel") return Action("cancel");
  // The colon matters: "no: not now" declines, while "no=5" can still fill a field called no.
  if (lower == "decline" || lower == "no" || lower.starts_with("no:")) return Action("decline");
  Json result = AcceptDefaults(form);
  Json& content = result["content"];
  // Because pieces are cut here before names are read, a value cannot contain ";" or a line break.
  for (std::string_view part : SplitAt(text, ";\n")) {
    part = TrimSpace(part);
    if (part.empty()) continue;
    // The first "=" divides name from value, so "query=a=b" gives query the value "a=b".
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(Errorf("{}: write name=value", part));
    }
    std::string name(TrimSpace(part.substr(0, eq)));
    auto field = std::find_if(form.fields.begin(), form.fields.end(),
                              [&](const FormField& f) { return f.name == name; });
    if (field == form.fields.end()) return std::unexpected(Errorf("{}: no such field", name));
    auto value = ReadValue(*field, part.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    // Replaces the default, and when a name is given twice the later pair wins.
    content[name] = std::move(*value);
  }
  for (const FormField& f : form.fields) {
    // Checked after the pairs are merged, so a default satisfies the requirement. An empty reply
    // fails here if a required field has no default.
    if (f.required && !content.contains(f.name)) {
      return std::unexpected(Errorf("{}: required", f.name));
    }
  }
  return result;
}

Json AskElicitation(const CancelCtx& ctx, OutputChannel& out, const std::string& server,
                    const Json& params) {
  auto form = ReadElicitation(params);
  if (!form) {
    Logf("mcp {}: cannot ask the user: {}", server, form.error());
    return Action("decline");
  }
  std::string question = ElicitationQuestion(server, *form);
  // The first question counts too: with kMaxAsks at 3, a third unusable answer ends in "cancel".
  for (int ask = 0; ask < kMaxAsks; ++ask) {
    OutputEvent event = NewQuestion(question);
    // Keep a share of the queue before the event is moved into the channel; the answer arrives
    // through it.
    std::shared_ptr<AnswerQueue> answers = event.Answer;
    out.Send(std::move(event));
    auto answer = answers->Receive(ctx);
    // No answer came, for instance because ctx ended.
    if (!answer) return Action("cancel");
    out.Send(OutputEvent{.Kind = KindUserInput, .Text = *answer});
    auto result = ElicitationAnswer(*form, *answer);
    if (result) return *result;
    question = fmt::format("{}\n{}", result.error(), ElicitationQuestion(server, *form));
  }
  return Action("cancel");
}

}  // namespace mivo::mcp
