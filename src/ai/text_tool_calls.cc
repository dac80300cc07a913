/*
 * Finds tool calls that a model wrote as plain text and turns them into structured ones.
 * ReadTextToolCalls scans the reply for characters that can open markup, and CallAt picks the
 * reader for the form found there; a reader returns the calls with the end of their markup, or
 * nothing, and then the text stays in the answer. The readers meet in MakeCall, which accepts
 * offered tools only. Harmony replies take a path of their own, through ReadHarmony.
 * ProbeCallStart judges the beginning of a call in text that may still be growing, and LineJsonAt
 * relies on it too.
 */
#include "ai/text_tool_calls.h"

#include <array>
#include <optional>

#include "core/strings.h"
#include "core/tool_arguments.h"

namespace mivo::ai {

namespace {

using nlohmann::json;
constexpr size_t npos = std::string_view::npos;

// Tokens that never belong in an answer: where one appears, a call (or Harmony markup) begins.
constexpr std::array<std::string_view, 9> kMarkers = {
    "<tool_call>", "<function=",  "[TOOL_CALLS]",  "<|python_tag|>", "<|channel|>",
    "<|start|>",   "<|message|>", "<|constrain|>", "<|call|>"};

// The keys a JSON call may open with.
constexpr std::array<std::string_view, 5> kCallKeys = {"name", "function", "type", "arguments",
                                                       "parameters"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

const ToolDef* Offered(const std::vector<ToolDef>& tools, std::string_view name) {
  for (const ToolDef& t : tools) {
    if (t.Function.Name == name) return &t;
  }
  return nullptr;
}

// One past the end of the JSON object or list that `s` begins with; npos when it does not end.
size_t JsonEnd(std::string_view s) {
  // Both bracket kinds share one depth, so a mismatched pair is left for the parser to reject.
  // Brackets inside strings do not count: for {"a":"}"} x the result is 9.
  if (s.empty() || (s[0] != '{' && s[0] != '[')) return npos;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return npos;
}

// nullopt means broken text; a valid JSON null comes back as a json value.
std::optional<json> ParseJson(std::string_view s) {
  json v = json::parse(s, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// A call of an offered tool. Arguments may come as an object or as its JSON text; they are typed
// by the schema, and what still does not fit is reported when the call runs.
std::optional<ToolCall> MakeCall(std::string_view name, json args,
                                 const std::vector<ToolDef>& tools) {
  // Checked first, so markup naming an unknown tool stays text rather than becoming a call.
  const ToolDef* def = Offered(tools, name);
  if (def == nullptr) return std::nullopt;
  if (args.is_null()) args = json::object();
  if (args.is_string()) {
    // Arguments sent as text are parsed once: the text {"a":1} becomes that object, while an empty
    // text or [1] makes this no call.
    std::optional<json> parsed = ParseJson(args.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    args = std::move(*parsed);
  }
  if (!args.is_object()) return std::nullopt;
  (void)FitArguments(def->Function, args);
  ToolCall call;
  call.Function.Name = std::string(name);
  call.Function.Arguments = std::move(args);
  return call;
}

// {"name": ..., "arguments" or "parameters": ...}, also wrapped as {"function": {...}}.
std::optional<ToolCall> CallFromJson(const json& v, const std::vector<ToolDef>& tools) {
  if (!v.is_object()) return std::nullopt;
  const json* obj = &v;
  if (auto f = v.find("function"); f != v.end() && f->is_object()) obj = &*f;
  auto name = obj->find("name");
  if (name == obj->end() || !name->is_string()) return std::nullopt;
  // One of the two keys is required, so a JSON answer such as {"name": "ls"} is not taken for a
  // call. With both present, "arguments" wins.
  for (const char* key : {"arguments", "parameters"}) {
    if (auto a = obj->find(key); a != obj->end()) {
      return MakeCall(name->get_ref<const std::string&>(), *a, tools);
    }
  }
  return std::nullopt;
}

// A call or a list of calls; nothing unless every entry is one.
std::optional<std::vector<ToolCall>> CallsFromJson(std::string_view text,
                                                   const std::vector<ToolDef>& tools) {
  std::optional<json> v = ParseJson(text);
  if (!v) return std::nullopt;
  std::vector<ToolCall> calls;
  if (v->is_array()) {
    // Refused so that a Match holds at least one call.
    if (v->empty()) return std::nullopt;
    for (const json& entry : *v) {
      std::optional<ToolCall> call = CallFromJson(entry, tools);
      if (!call) return std::nullopt;
      calls.push_back(std::move(*call));
    }
    return calls;
  }
  std::optional<ToolCall> call = CallFromJson(*v, tools);
  if (!call) return std::nullopt;
  calls.push_back(std::move(*call));
  return calls;
}

// A parameter value as the chat templates write it: on lines of its own.
std::string ParameterValue(std::string_view v) {
  // Takes off one line break at each end and no more, so the indentation and blank lines of a
  // multi-line value survive.
  if (v.starts_with("\r\n")) {
    v.remove_prefix(2);
  } else if (v.starts_with('\n')) {
    v.remove_prefix(1);
  }
  if (v.ends_with("\r\n")) {
    v.remove_suffix(2);
  } else if (v.ends_with('\n')) {
    v.remove_suffix(1);
  }
  return std::string(v);
}

// NAME><parameter=KEY>value</parameter>... : what follows "<function=", up to "</function>".
std::optional<ToolCall> CallFromXml(std::string_view body, const std::vector<ToolDef>& tools) {
  size_t gt = body.find('>');
  if (gt == npos) return std::nullopt;
  std::string_view name = TrimSpace(body.substr(0, gt));
  json args = json::object();
  size_t i = gt + 1;
  while ((i = body.find("<parameter=", i)) != npos) {
    size_t key_end = body.find('>', i);
    if (key_end == npos) break;
    std::string key(TrimSpace(body.substr(i + 11, key_end - i - 11)));
    size_t value_start = key_end + 1;
    size_t value_end = body.find("</parameter>", value_start);
    size_t next = body.find("<parameter=", value_start);
    size_t resume = value_end == npos ? npos : value_end + 12;
    if (value_end == npos || (next != npos && next < value_end)) value_end = resume = next;
    std::string_view value =
        body.substr(value_start, value_end == npos ? npos : value_end - value_start);
    args[key] = ParameterValue(value);
    if (resume == npos) break;
    i = resume;
  }
  return MakeCall(name, std::move(args), tools);
}

// GLM's form inside <tool_call>: NAME, then <arg_key>KEY</arg_key><arg_value>value</arg_value>.
std::optional<ToolCall> CallFromArgKeys(std::string_view body, const std::vector<ToolDef>& tools) {
  // Without an <arg_key> `first` is npos: the whole body is the name, and the call has no
  // arguments.
  size_t first = body.find("<arg_key>");
  std::string_view name = TrimSpace(body.substr(0, first));
  // A name with a space, a line break or markup in it means prose or another form, not a call.
  if (name.empty() || name.find_first_of(" \n<>{") != npos) return std::nullopt;
  json args = json::object();
  for (size_t i = first; i != npos; i = body.find("<arg_key>", i)) {
    size_t key_end = body.find("</arg_key>", i);
    size_t value_start = key_end == npos ? npos : body.find("<arg_value>", key_end);
    size_t value_end = value_start == npos ? npos : body.find("</arg_value>", value_start);
    if (value_end == npos) return std::nullopt;
    std::string key(TrimSpace(body.substr(i + 9, key_end - i - 9)));
    args[key] = ParameterValue(body.substr(value_start + 11, value_end - value_start - 11));
    i = value_end;
  }
  return MakeCall(name, std::move(args), tools);
}

// What a reader found at a position: `end` is an index into the whole content, not into the part
// that was parsed.
struct Match {
  size_t end;  // one past the markup
  std::vector<ToolCall> calls;
};

// Returns `i` itself when the token does not follow, so blanks before ordinary text are not taken
// into the markup.
size_t SkipToken(std::string_view s, size_t i, std::string_view token) {
  size_t j = SkipBlanks(s, i);
  return s.substr(j).starts_with(token) ? j + token.size() : i;
}

// Lets a reader pass on a failed call as no match.
std::optional<Match> Single(std::optional<ToolCall> call, size_t end) {
  if (!call) return std::nullopt;
  return Match{end, {std::move(*call)}};
}

std::optional<Match> JsonAt(std::string_view s, size_t i, const std::vector<ToolDef>& tools) {
  size_t len = JsonEnd(s.substr(i));
  if (len == npos) return std::nullopt;
  std::optional<std::vector<ToolCall>> calls = CallsFromJson(s.substr(i, len), tools);
  if (!calls) return std::nullopt;
  return Match{i + len, std::move(*calls)};
}

std::optional<Match> ToolCallTagAt(std::string_view s, size_t p,
                                   const std::vector<ToolDef>& tools) {
  size_t start = p + 11;
  // An unclosed tag runs to the end of the text, so a reply that stops right after its call still
  // yields it.
  size_t close = s.find("</tool_call>", start);
  size_t end = close == npos ? s.size() : close + 12;
  std::string_view inner = TrimSpace(s.substr(start, close == npos ? npos : close - start));
  if (inner.starts_with("<function=")) {
    std::string_view body = inner.substr(10);
    return Single(CallFromXml(body.substr(0, body.find("</function>")), tools), end);
  }
  if (inner.starts_with('{') || inner.starts_with('[')) {
    size_t len = JsonEnd(inner);
    // Anything after the JSON makes the tag no call, so that text is not lost.
    if (len == npos || !TrimSpace(inner.substr(len)).empty()) return std::nullopt;
    std::optional<std::vector<ToolCall>> calls = CallsFromJson(inner, tools);
    if (!calls) return std::nullopt;
    return Match{end, std::move(*calls)};
  }
  return Single(CallFromArgKeys(inner, tools), end);
}

std::optional<Match> FunctionTagAt(std::string_view s, size_t p,
                                   const std::vector<ToolDef>& tools) {
  size_t close = s.find("</function>", p);
  // A </tool_call> left over after the function goes with it, or it would stay in the answer.
  size_t end = close == npos ? s.size() : SkipToken(s, close + 11, "</tool_call>");
  std::string_view body = s.substr(p + 10, close == npos ? npos : close - p - 10);
  return Single(CallFromXml(body, tools), end);
}

// [TOOL_CALLS][{...}, ...] or [TOOL_CALLS]NAME[ARGS]{...} (also NAME[CALL_ID]id[ARGS]{...}).
std::optional<Match> MistralAt(std::string_view s, size_t p, const std::vector<ToolDef>& tools) {
  size_t i = SkipBlanks(s, p + 12);
  std::optional<Match> m;
  if (i < s.size() && s[i] == '[') {
    m = JsonAt(s, i, tools);
  } else {
    // The search may run past this call, to an [ARGS] further on. `name` is then everything in
    // between, and MakeCall turns it down as not offered.
    size_t args = s.find("[ARGS]", i);
    if (args == npos) return std::nullopt;
    std::string_view name = s.substr(i, args - i);
    name = TrimSpace(name.substr(0, name.find("[CALL_ID]")));
    size_t j = SkipBlanks(s, args + 6);
    size_t len = JsonEnd(s.substr(j));
    if (len == npos) return std::nullopt;
    std::optional<json> v = ParseJson(s.substr(j, len));
    if (!v) return std::nullopt;
    m = Single(MakeCall(name, std::move(*v), tools), j + len);
  }
  if (m) m->end = SkipToken(s, m->end, "</s>");
  return m;
}

// <|python_tag|>{...}, also several separated by ";".
std::optional<Match> PythonTagAt(std::string_view s, size_t p, const std::vector<ToolDef>& tools) {
  Match all{p + 14, {}};
  size_t i = SkipBlanks(s, all.end);
  while (i < s.size()) {
    std::optional<Match> m = JsonAt(s, i, tools);
    // A bad entry after a good one ends the list: all.end stays behind the last call, so the
    // separator and what follows remain text.
    if (!m) break;
    for (ToolCall& c : m->calls) all.calls.push_back(std::move(c));
    all.end = m->end;
    size_t j = SkipBlanks(s, m->end);
    if (j >= s.size() || s[j] != ';') break;
    i = SkipBlanks(s, j + 1);
  }
  if (all.calls.empty()) return std::nullopt;
  for (std::string_view end_token : {"<|eom_id|>", "<|eot_id|>"}) {
    all.end = SkipToken(s, all.end, end_token);
  }
  return all;
}

// A JSON call alone on its lines, or a fenced block holding nothing but one.
std::optional<Match> LineJsonAt(std::string_view s, size_t p, const std::vector<ToolDef>& tools) {
  // What a stream holds back is what may be cut out: the same test decides both.
  if (ProbeCallStart(s.substr(p), true) != CallStart::kYes) return std::nullopt;
  if (s.substr(p).starts_with("```")) {
    size_t nl = s.find('\n', p);
    if (nl == npos) return std::nullopt;
    size_t i = SkipBlanks(s, nl + 1);
    std::optional<Match> m = JsonAt(s, i, tools);
    if (!m) return std::nullopt;
    size_t j = SkipBlanks(s, m->end);
    // A fence with anything more in it stays whole in the answer.
    if (!s.substr(j).starts_with("```")) return std::nullopt;
    m->end = j + 3;
    return m;
  }
  std::optional<Match> m = JsonAt(s, p, tools);
  if (!m) return std::nullopt;
  // Only blanks may follow on the same line; a line that goes on with words after the JSON stays
  // text.
  size_t nl = s.find('\n', m->end);
  if (!TrimSpace(s.substr(m->end, nl == npos ? npos : nl - m->end)).empty()) return std::nullopt;
  return m;
}

bool LineStart(std::string_view s, size_t p) { return p == 0 || s[p - 1] == '\n'; }

std::optional<Match> CallAt(std::string_view s, size_t p, const std::vector<ToolDef>& tools) {
  std::string_view rest = s.substr(p);
  if (rest.starts_with("<tool_call>")) return ToolCallTagAt(s, p, tools);
  if (rest.starts_with("<function=")) return FunctionTagAt(s, p, tools);
  if (rest.starts_with("[TOOL_CALLS]")) return MistralAt(s, p, tools);
  if (rest.starts_with("<|python_tag|>")) return PythonTagAt(s, p, tools);
  // Bare JSON and fences are common in ordinary answers, so they count only at the start of a
  // line; the markers above count anywhere.
  if (LineStart(s, p) &&
      (rest.starts_with('{') || rest.starts_with('[') || rest.starts_with("```"))) {
    return LineJsonAt(s, p, tools);
  }
  return std::nullopt;
}

// Harmony: messages "<|start|>ROLE<|channel|>CHANNEL [to=functions.NAME] [<|constrain|>json]
// <|message|>BODY" ending in <|end|>, <|call|> or <|return|>. The header may also begin at
// <|channel|>, when the template already wrote the start.
TextReply ReadHarmony(std::string_view s, const std::vector<ToolDef>& tools) {
  TextReply r;
  // npos is the largest size_t, so min takes whichever header exists, and npos only when neither
  // does.
  auto next_header = [&](size_t from) {
    size_t a = s.find("<|start|>", from), b = s.find("<|channel|>", from);
    return std::min(a, b);
  };
  size_t h = next_header(0);
  r.text = std::string(s.substr(0, h));
  while (h != npos) {
    size_t message = s.find("<|message|>", h);
    if (message == npos) break;
    std::string_view header = s.substr(h, message - h);
    size_t body_start = message + 11;
    size_t body_end = s.size();
    // The earliest of these ends the body. <|start|> is in this list but not in the next, because
    // it opens the next message and must stay for next_header.
    for (std::string_view end : {"<|end|>", "<|call|>", "<|return|>", "<|start|>"}) {
      body_end = std::min(body_end, s.find(end, body_start));
    }
    std::string_view body = s.substr(body_start, body_end - body_start);
    size_t after = body_end;
    for (std::string_view end : {"<|end|>", "<|call|>", "<|return|>"}) {
      if (s.substr(after).starts_with(end)) after += end.size();
    }
    auto word_after = [&](std::string_view key) -> std::string_view {
      size_t k = header.find(key);
      if (k == npos) return {};
      std::string_view w = header.substr(k + key.size());
      return w.substr(0, w.find_first_of(" \t\n<"));
    };
    // For <|channel|>commentary to=functions.ls <|constrain|>json the channel is "commentary" and
    // the recipient "functions.ls". The recipient is tested first, so a call counts on any
    // channel, "analysis" included.
    std::string_view channel = word_after("<|channel|>");
    std::string_view recipient = word_after("to=");
    if (!recipient.empty()) {
      std::optional<ToolCall> call;
      if (recipient.starts_with("functions.") && Offered(tools, recipient.substr(10)) != nullptr) {
        std::optional<json> args = ParseJson(TrimSpace(body));
        // A body that is no JSON object still makes a call, with {} as arguments.
        call = MakeCall(recipient.substr(10),
                        args && args->is_object() ? std::move(*args) : json::object(), tools);
      }
      if (call) {
        r.calls.push_back(std::move(*call));
      } else {
        r.text += s.substr(h, after - h);  // not a call of ours: left as written
      }
    } else if (channel == "analysis") {
      r.thinking += body;
    } else {
      r.text += body;
    }
    h = next_header(after);
    // Text between two messages is kept as answer.
    if (h != npos && h > after) r.text += s.substr(after, h - after);
  }
  return r;
}

}  // namespace

TextReply ReadTextToolCalls(std::string_view content, const std::vector<ToolDef>& tools) {
  // Comes before the check for tools, so channel markup is read even when none are offered.
  if (content.find("<|channel|>") != npos || content.find("<|message|>") != npos) {
    return ReadHarmony(content, tools);
  }
  TextReply r;
  if (tools.empty()) {
    r.text = std::string(content);
    return r;
  }
  size_t i = 0;
  while (i < content.size()) {
    size_t p = content.find_first_of("<[{`", i);
    if (p == npos) {
      r.text += content.substr(i);
      break;
    }
    r.text += content.substr(i, p - i);
    std::optional<Match> m = CallAt(content, p, tools);
    if (!m) {
      // Only this one character is passed on, since a call may begin right behind it, as in
      // <<tool_call>.
      r.text += content[p];
      i = p + 1;
      continue;
    }
    for (ToolCall& c : m->calls) r.calls.push_back(std::move(c));
    // Blanks behind a call go with it, or removed calls would leave empty lines.
    i = SkipBlanks(content, m->end);
  }
  if (r.calls.empty()) r.text = std::string(content);
  return r;
}

CallStart ProbeCallStart(std::string_view s, bool line_start) {
  for (std::string_view m : kMarkers) {
    if (s.starts_with(m)) return CallStart::kYes;
    // `s` ends inside a marker, as "<tool_" does: more text must decide. An empty `s` gives kMaybe
    // too.
    if (m.starts_with(s)) return CallStart::kMaybe;
  }
  if (!line_start) return CallStart::kNo;
  size_t i = 0;
  if (std::string_view("```").starts_with(s.substr(0, 3))) {
    if (s.size() < 3) return CallStart::kMaybe;
    i = 3;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    if (i == s.size()) return CallStart::kMaybe;
    if (s[i] != '\n') return CallStart::kNo;
    i = SkipBlanks(s, i + 1);
  }
  // One [ may come first, for a list of calls; [1, 2] falls out at the check for {.
  if (i < s.size() && s[i] == '[') i = SkipBlanks(s, i + 1);
  if (i == s.size()) return CallStart::kMaybe;
  if (s[i] != '{') return CallStart::kNo;
  i = SkipBlanks(s, i + 1);
  if (i == s.size()) return CallStart::kMaybe;
  if (s[i] != '"') return CallStart::kNo;
  std::string_view key = s.substr(i + 1);
  size_t quote = key.find('"');
  for (std::string_view k : kCallKeys) {
    // An unfinished key matches by prefix, a finished one must be equal: {"na gives kMaybe,
    // {"name" kYes and {"nap" kNo. Only the first key is looked at, so JSON that opens with "id"
    // is plain text even if "name" follows.
    if (quote == npos ? k.starts_with(key) : key.substr(0, quote) == k) {
      return quote == npos ? CallStart::kMaybe : CallStart::kYes;
    }
  }
  return CallStart::kNo;
}

}  // namespace mivo::ai
