/*
 * Turns OpenSSH client configuration text into a tree of lines and evaluates that tree for one
 * destination at a time. Parsing splits the lines into a key and arguments and reads included
 * files at once, as subtrees of their "Include" line, so a later resolution opens no configuration
 * file. Resolving walks the tree in order with a flag that says whether the current block applies,
 * and collects values as it goes. Conditions further down see the values collected above them, so
 * the order of the walk decides the result.
 */
#include "sshfs/user_config.h"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/local_os.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text_format.h"

namespace mivo::sshfs {

namespace {

// The root file has depth 0, so an "Include" in a file at depth 16 is an error. This also stops a
// file that includes itself.
constexpr int kMaxIncludeDepth = 16;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The arguments of a line as ssh splits them: blanks separate words, single or double quotes
// group, a backslash escapes a quote, a backslash or (unquoted) a blank, and a word that begins
// with "#" ends the line. nullopt for an unterminated quote.
std::optional<std::vector<std::string>> SplitArgs(std::string_view s) {
  // For example, a "b c"d #x gives the two arguments "a" and "b cd": quotes may open and close
  // inside a word, and the "#" word ends the line.
  std::vector<std::string> args;
  size_t i = 0;
  while (i < s.size()) {
    if (IsBlank(s[i])) {
      ++i;
      continue;
    }
    // Tested only where a word begins, so "a#b" stays one word.
    if (s[i] == '#') break;
    std::string arg;
    char quote = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      // A backslash before any other character is kept as it is, and so is one before a blank
      // inside quotes.
      if (c == '\\' && i + 1 < s.size() &&
          (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' ||
           (quote == 0 && s[i + 1] == ' '))) {
        arg += s[++i];
      } else if (quote == 0 && IsBlank(c)) {
        break;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        arg += c;
      }
    }
    if (quote != 0) return std::nullopt;
    // An empty pair of quotes still gives an argument, the empty string.
    args.push_back(std::move(arg));
  }
  return args;
}

// A comma-separated list of patterns, each negatable with "!": a negated match refuses, otherwise
// any match accepts.
bool MatchPatternList(std::string_view list, std::string_view value, bool fold_case) {
  std::string subject = fold_case ? Lower(value) : std::string(value);
  bool matched = false;
  size_t start = 0;
  // The "<=" lets an empty list, or the end after a trailing comma, count as one empty pattern,
  // which matches only an empty value.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    bool negated = !item.empty() && item.front() == '!';
    if (negated) item.remove_prefix(1);
    std::string pattern = fold_case ? Lower(item) : std::string(item);
    if (MatchHostPattern(pattern, subject)) {
      // Refuses at once, whatever matched before: "*.lan,!db.lan" accepts "web.lan" but not
      // "db.lan". A list of negated patterns alone accepts nothing.
      if (negated) return false;
      matched = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return matched;
}

}  // namespace

std::string ExpandHostName(std::string_view value, std::string_view alias) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && (value[i + 1] == 'h' || value[i + 1] == '%')) {
      out += value[i + 1] == 'h' ? std::string(alias) : "%";
      // Skips the character after the "%", so that "%%h" gives "%h" and its "h" is not taken for a
      // token.
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

bool MatchHostPattern(std::string_view p, std::string_view s) {
  // Iterative wildcard match with backtracking to the last "*".
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      // The star takes no characters at first; star and mark record where to resume if that fails.
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries the pattern after it. With "a*c"
      // against "abcc", the star takes nothing, then "b", then "bc", and the final "c" matches.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::expected<UserSSHConfig, Error> UserSSHConfig::Parse(std::string_view text,
                                                         const std::string& ssh_dir) {
  UserSSHConfig config;
  if (Error err = ParseFile(text, "", ssh_dir, 0, config.root_)) return std::unexpected(err);
  return config;
}

Error UserSSHConfig::ParseFile(std::string_view text, const std::string& name,
                               const std::string& ssh_dir, int depth, File& out) {
  std::string prefix = name.empty() ? "" : name + " ";
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    // isspace also covers "\r", so lines that end in CRLF parse the same.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    // The keyword ends at a blank or "="; one "=" may separate it from the arguments.
    size_t key_end = 0;
    while (key_end < line.size() && !IsBlank(line[key_end]) && line[key_end] != '=') ++key_end;
    // For "Port = 22" the key is "Port" and the rest shrinks to " 22"; SplitArgs drops the last
    // blank.
    std::string_view rest = line.substr(key_end);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
    Line parsed;
    parsed.key = Lower(line.substr(0, key_end));
    parsed.where = fmt::format("{}line {}", prefix, line_no);
    auto args = SplitArgs(rest);
    if (!args) return Errorf("{}line {}: unterminated quote", prefix, line_no);
    // Also reached when just a comment follows the key, as in "Port #22". It ensures that a stored
    // line has at least one argument, which Eval relies on when it takes the first.
    if (args->empty()) {
      return Errorf("{}line {}: no value for {}", prefix, line_no, line.substr(0, key_end));
    }
    parsed.args = std::move(*args);
    // As ssh: a proxy command is the rest of the line, quotes and all, for the shell to read.
    if (parsed.key == "proxycommand") parsed.args = {std::string(rest)};
    if (parsed.key == "include") {
      if (depth >= kMaxIncludeDepth) {
        return Errorf("{}line {}: includes nested too deep", prefix, line_no);
      }
      for (const std::string& word : parsed.args) {
        // As ssh: "~/" is the home directory, a relative name lives in ~/.ssh.
        std::string pattern = word;
        // The home directory is taken as the parent of ssh_dir: with "/home/u/.ssh", "~/x" becomes
        // "/home/u/x". Nested includes get the same ssh_dir, not the directory of the file that
        // names them.
        if (pattern.starts_with("~/") && !ssh_dir.empty()) {
          pattern = PathJoin({PathDir(ssh_dir), pattern.substr(2)});
        } else if (!PathIsAbs(pattern) && !ssh_dir.empty()) {
          pattern = PathJoin({ssh_dir, pattern});
        }
        glob_t g{};
        // A pattern that matches nothing is no error and adds nothing. glob returns its matches
        // sorted, and since the first value of a key wins, "10-a" takes precedence over "20-b".
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
          for (size_t i = 0; i < g.gl_pathc; ++i) {
            std::string file = g.gl_pathv[i];
            LocalOS local;
            auto content = local.ReadFile(file);
            if (!content) continue;  // an unreadable include is skipped, as ssh does
            File included;
            // A syntax error in an included file fails the whole parse; this early return has to
            // free the glob result itself.
            if (Error err = ParseFile(*content, file, ssh_dir, depth + 1, included)) {
              ::globfree(&g);
              return err;
            }
            parsed.included.push_back(std::move(included));
          }
        }
        ::globfree(&g);
      }
    }
    out.lines.push_back(std::move(parsed));
  }
  return {};
}

// What the evaluation of one destination knows so far.
struct UserSSHConfig::State {
  std::string alias;
  std::string user;  // given with the destination
  std::string local_user;
  Resolved resolved;

  // The host name "Match host" compares: the configured HostName so far, else the alias.
  std::string Host() const {
    std::string configured = resolved.Get("hostname");
    // With the alias "web" and a HostName of "%h.lan" this is "web.lan".
    return configured.empty() ? alias : ExpandHostName(configured, alias);
  }
  // The user "Match user" compares: the one given, else the configured User so far, else the
  // local user.
  std::string User() const {
    if (!user.empty()) return user;
    std::string configured = resolved.Get("user");
    return configured.empty() ? local_user : configured;
  }
};

namespace {

// "Match exec": the command, its tokens expanded as ssh expands them, run with sh; it matches
// when it exits with status 0. A command that does not end within the limit does not match.
constexpr auto kMatchExecLimit = std::chrono::seconds(30);

bool ExecMatches(std::string_view command, const std::string& host, const std::string& alias,
                 const std::string& user, const std::string& local_user, const std::string& port,
                 const std::string& where) {
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    // A "%" at the very end has no token after it and is copied as it is.
    if (command[i] != '%' || i + 1 == command.size()) {
      line += command[i];
      continue;
    }
    switch (char token = command[++i]) {
      case '%':
        line += '%';
        break;
      case 'h':
        line += host;
        break;
      case 'n':
        line += alias;
        break;
      case 'r':
        line += user;
        break;
      case 'u':
        line += local_user;
        break;
      case 'p':
        line += port;
        break;
      default:
        // An unknown token keeps both its characters, so "%x" stays "%x".
        line += '%';
        line += token;
    }
  }
  LocalOS local;
  RunResult r = local.Run(CancelCtx().WithTimeout(kMatchExecLimit), "sh", {"-c", line});
  // A failed run is logged and counts as no match; it does not set the error of the resolution.
  if (r.err) Logf("ssh config {}: Match exec {}: {}", where, Quote(line), r.err);
  return !r.err;
}

// The patterns of a "Host" line are separate arguments, compared with case. As in
// MatchPatternList, a negated match refuses regardless of order, and negated patterns alone match
// nothing.
bool HostLineMatches(const std::vector<std::string>& patterns, std::string_view alias) {
  bool matched = false;
  for (const std::string& p : patterns) {
    if (!p.empty() && p.front() == '!') {
      if (MatchHostPattern(std::string_view(p).substr(1), alias)) return false;
    } else if (MatchHostPattern(p, alias)) {
      matched = true;
    }
  }
  return matched;
}

}  // namespace

// active carries the state of the current block through the walk and back to the caller. never is
// set for a file included from a block that does not apply, and keeps the blocks in that file from
// turning active on.
void UserSSHConfig::Eval(const File& file, State& state, bool& active, bool never) {
  for (const Line& line : file.lines) {
    if (line.key == "host") {
      // Assigned rather than combined with the old value: a new block ends the one before it.
      active = !never && HostLineMatches(line.args, state.alias);
    } else if (line.key == "match") {
      bool result = true;
      const std::vector<std::string>& a = line.args;
      // The criteria must all hold, and the loop stops at the first that fails, so an "exec" after
      // a failed "host" does not run its command.
      for (size_t i = 0; i < a.size() && result; ++i) {
        std::string criterion = Lower(a[i]);
        bool negated = criterion.starts_with("!");
        if (negated) criterion.erase(0, 1);
        bool matched;
        if (criterion == "all") {
          matched = true;
        } else if (criterion == "exec" && i + 1 < a.size()) {
          // Only where the block could apply: its command is not run for nothing.
          std::string port = state.resolved.Get("port");
          matched = !never && ExecMatches(a[++i], state.Host(), state.alias, state.User(),
                                          state.local_user, port.empty() ? "22" : port, line.where);
        } else if ((criterion == "host" || criterion == "originalhost" || criterion == "user") &&
                   i + 1 < a.size()) {
          const std::string& list = a[++i];
          // Host names are compared without case, user names with it.
          matched = criterion == "host"           ? MatchPatternList(list, state.Host(), true)
                    : criterion == "originalhost" ? MatchPatternList(list, state.alias, true)
                                                  : MatchPatternList(list, state.User(), false);
        } else {
          // Also reached by a criterion that lacks its argument, such as a final "host". The first
          // error is kept and the walk goes on, so a caller has to check error() before using the
          // values.
          if (!state.resolved.error_) {
            state.resolved.error_ =
                Errorf("ssh config {}: Match {} is not supported here", line.where, a[i]);
          }
          result = false;
          break;
        }
        // Negation flips the outcome: "!user root" for the user root gives true != true, which is
        // false.
        result = matched != negated;
      }
      active = !never && result;
    } else if (line.key == "include") {
      bool outer = active;
      for (const File& included : line.included) {
        // If an "Include" stands in a block for another host, outer is false, and even a "Host *"
        // in the included file stays inactive.
        Eval(included, state, active, never || !outer);
        active = outer;  // a block inside the included file ends with it
      }
    } else if (active) {
      Resolved& r = state.resolved;
      // Stores a rank, not a line number, and try_emplace keeps the first: Port, User, Port gives
      // Port 0 and User 1.
      r.first_at_.try_emplace(line.key, r.first_at_.size());
      // The first argument of a line is its value; further ones are not kept.
      r.values_[line.key].push_back(line.args.front());
    }
  }
}

UserSSHConfig::Resolved UserSSHConfig::Resolve(std::string_view alias, std::string_view user,
                                               std::string_view local_user) const {
  // The state belongs to this call, so concurrent calls share just the parsed tree. A call can be
  // slow, since "Match exec" commands run during it.
  State state{std::string(alias), std::string(user), std::string(local_user), {}};
  bool active = true;  // lines before the first block apply to every destination
  Eval(root_, state, active, false);
  return std::move(state.resolved);
}

std::string UserSSHConfig::Resolved::Get(std::string_view key) const {
  auto it = values_.find(Lower(key));
  // An empty first value looks the same as an absent key here; GetAll tells them apart.
  return it == values_.end() || it->second.empty() ? "" : it->second.front();
}

std::vector<std::string> UserSSHConfig::Resolved::GetAll(std::string_view key) const {
  auto it = values_.find(Lower(key));
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::string_view UserSSHConfig::Resolved::FirstGiven(
    std::initializer_list<std::string_view> keys) const {
  std::string_view first;
  size_t first_at = 0;
  for (std::string_view key : keys) {
    auto it = first_at_.find(Lower(key));
    // An empty first means that no key has been found yet. With ProxyCommand at rank 2 and
    // ProxyJump at rank 5, ProxyCommand is returned whichever is asked for first. The result views
    // the caller's own string, which must outlive it.
    if (it != first_at_.end() && (first.empty() || it->second < first_at)) {
      first = key;
      first_at = it->second;
    }
  }
  return first;
}

std::expected<std::optional<UserSSHConfig>, Error> LoadUserSSHConfig(const std::string& path) {
  LocalOS local;
  auto data = local.ReadFile(path);
  if (!data) {
    // A missing file is a normal case, not an error; other read failures are passed on.
    if (Is(data.error(), ErrNotExist)) return std::nullopt;
    return std::unexpected(data.error());
  }
  // The file's own directory serves as ssh_dir, so relative includes are looked up beside it.
  auto parsed = UserSSHConfig::Parse(*data, PathDir(path));
  if (!parsed) return std::unexpected(Errorf("parse {}: {}", path, parsed.error()));
  return std::optional<UserSSHConfig>(std::move(*parsed));
}

}  // namespace mivo::sshfs
