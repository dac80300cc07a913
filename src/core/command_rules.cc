/*
 * Judges a shell command line against allow and deny rules and returns allowed, asked or denied
 * with a reason. JudgeCommandLine turns rules into word lists, parses the line and runs the deny
 * search, which recurses through wrappers, shells given -c and substitutions. What survives is
 * checked command by command for assignments, expansions and outside writes, then for an allowed
 * prefix. The deny pass must come first, since the later checks can only ask or allow. No state is
 * kept between calls; only the redirection check touches the disk, to resolve symbolic links.
 */
#include "core/command_rules.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <optional>

#include "core/path.h"
#include "core/shell_parse.h"

namespace mivo {

// Named rather than anonymous: in a unity build this file shares a unit with others of the package.
namespace command_rules {

// Programs that run the command given after their own options; a deny rule sees through them.
constexpr std::array<std::string_view, 12> kWrappers = {"sudo",    "doas",    "env",   "command",
                                                        "builtin", "exec",    "nohup", "nice",
                                                        "time",    "timeout", "xargs", "stdbuf"};
constexpr std::array<std::string_view, 5> kShells = {"sh", "bash", "dash", "zsh", "ksh"};
constexpr size_t kMaxOfferWords = 3;
// Bounds the recursion of the deny search; a wrapper, a substitution and a -c line each add one,
// so mixed chains count together.
constexpr int kMaxNesting = 4;

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Keeps only the text and drops the literal and tilde marks, so a caller that cares about
// expansion has to look at the ShellWords themselves.
std::vector<std::string> Texts(const std::vector<ShellWord>& words) {
  std::vector<std::string> out;
  for (const ShellWord& w : words) out.push_back(w.text);
  return out;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// An empty prefix matches nothing; otherwise a rule without words would allow every command. The
// size test also keeps std::equal from reading past the end of `words`.
bool StartsWith(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
  return !prefix.empty() && words.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), words.begin());
}

// The denied command `rule` is `words`: the same program (by its file name), and the rule's
// other words in order among the command's, so that options written between them change nothing.
bool DenyMatches(const std::vector<std::string>& words, const std::vector<std::string>& rule) {
  // Comparing file names lets a rule for `rm` match `/bin/rm` as well.
  if (rule.empty() || words.empty() || PathBase(words[0]) != PathBase(rule[0])) return false;
  size_t r = 1;
  // With the rule `git push` and the command `git -C x push origin`, r stays 1 over `-C` and `x`,
  // becomes 2 at `push`, and 2 equals the rule's size, so it matches. A rule of one word matches
  // whatever the arguments are.
  for (size_t w = 1; w < words.size() && r < rule.size(); ++w) {
    if (words[w] == rule[r]) ++r;
  }
  return r == rule.size();
}

// Declared ahead because the search is mutually recursive: DeniedIn calls IsDenied, which comes
// back through DeniedInside.
bool IsDenied(const std::vector<std::string>& words,
              const std::vector<std::vector<std::string>>& deny, int nesting);

// The denied command of a line, of its substitutions, or of a line given to a shell with -c,
// recursively: its words, or none.
std::optional<std::vector<std::string>> DeniedIn(const ShellLine& parsed,
                                                 const std::vector<std::vector<std::string>>& deny,
                                                 int nesting);

std::optional<std::vector<std::string>> DeniedInside(
    std::string_view line, const std::vector<std::vector<std::string>>& deny, int nesting) {
  if (nesting > kMaxNesting) return std::nullopt;
  return DeniedIn(ParseShellLine(line), deny, nesting + 1);
}

std::optional<std::vector<std::string>> DeniedIn(const ShellLine& parsed,
                                                 const std::vector<std::vector<std::string>>& deny,
                                                 int nesting) {
  for (const SimpleCommand& c : parsed.commands) {
    std::vector<std::string> words = Texts(c.words);
    // Returns the command as written in this line, so for `sudo rm x` the reason shows the whole
    // of it and not just `rm x`.
    if (IsDenied(words, deny, nesting)) return words;
  }
  for (const std::string& inner : parsed.substituted) {
    if (auto words = DeniedInside(inner, deny, nesting)) return words;
  }
  return std::nullopt;
}

// Tries the rules on the words as they stand, then looks through a shell or a wrapper. The direct
// match goes first so that a rule can also name the wrapper itself, such as `sudo`.
bool IsDenied(const std::vector<std::string>& words,
              const std::vector<std::vector<std::string>>& deny, int nesting) {
  if (words.empty()) return false;
  if (std::any_of(deny.begin(), deny.end(),
                  [&](const auto& rule) { return DenyMatches(words, rule); })) {
    return true;
  }
  const std::string program = PathBase(words[0]);
  if (OneOf(kShells, program)) {
    // The bound i + 1 guarantees that a word follows the option, since that word is the line to
    // read. Looking for `c` inside the option accepts bundled forms such as `bash -lc "rm x"`.
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i].starts_with("-") && words[i].find('c') != std::string::npos) {
        return DeniedInside(words[i + 1], deny, nesting).has_value();
      }
    }
    return false;
  }
  if (!OneOf(kWrappers, program)) return false;
  // Skip the wrapper's options, variables and numbers (env -i A=1, timeout 10, nice -n 5).
  size_t i = 1;
  // For `timeout 10 rm x`, i passes `10` and stops at 2, leaving `rm x` to judge. An empty word is
  // skipped too, because all_of is true for an empty range.
  while (i < words.size() &&
         (words[i].starts_with("-") || words[i].find('=') != std::string::npos ||
          std::all_of(words[i].begin(), words[i].end(), ::isdigit))) {
    ++i;
  }
  // At least the wrapper's own name is dropped, so the list shrinks on each step and the recursion
  // ends, at the latest with an empty list, which is not denied.
  return IsDenied({words.begin() + static_cast<long>(i), words.end()}, deny, nesting + 1);
}

// The real path of `path`, whose last elements may not exist yet; none when a symbolic link in it
// leads nowhere.
std::optional<std::string> RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs the whole path to exist. For a new file the code below resolves the parent
  // directory and appends the last name, climbing until some directory exists.
  if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::nullopt;  // a dangling link, or unreadable
  std::string dir = PathDir(path);
  // The parent of the root is the root itself; without this test the recursion would not end
  // there.
  if (dir == path) return std::nullopt;
  auto real_dir = RealPathOf(dir);
  if (!real_dir) return std::nullopt;
  return PathJoin({*real_dir, PathBase(path)});
}

// Compares text only, so both paths must already be real and clean. The separator test keeps
// `/work/app-old` from counting as below `/work/app`; the root is a special case because it
// already ends in the slash.
bool IsBelow(const std::string& path, const std::string& dir) {
  return path == dir || (path.starts_with(dir) && (dir == "/" || path[dir.size()] == '/'));
}

// A redirection that writes somewhere other than the project: why, or none.
std::optional<std::string> WritesOutside(const ShellRedirect& r, const CommandPlace& place,
                                         bool changes_directory) {
  const ShellWord& target = r.target;
  if (!target.literal) {
    return fmt::format("the redirection target `{}` is expanded by the shell", target.text);
  }
  const std::string& t = target.text;
  if (t == "/dev/null" || t == "/dev/stdout" || t == "/dev/stderr") return std::nullopt;
  std::string path = t;
  if (target.tilde) {
    // Only the user's own home is known here. A form such as `~name/file` refers to another home
    // directory, so it is reported without resolving it.
    if (t != "~" && !t.starts_with("~/")) return fmt::format("it writes to `{}`", t);
    // Cutting the first character turns `~/a` into the home path followed by `/a`, and a bare `~`
    // into the home path alone.
    path = place.home + t.substr(1);
  } else if (!PathIsAbs(t)) {
    // The base of a relative path is unknown once the line changes directory. The flag covers the
    // whole line, so a redirection written before the `cd` is reported as well.
    if (changes_directory) {
      return fmt::format("it writes to `{}` after changing directory", t);
    }
    path = PathJoin({place.project, t});
  }
  std::optional<std::string> real = RealPathOf(PathClean(path));
  // Resolving links first means that a link inside the project pointing elsewhere counts as
  // outside. An unknown project or an unresolvable path is treated as outside too, so doubt leads
  // to asking.
  if (place.project.empty() || !real || !IsBelow(*real, place.project)) {
    return fmt::format("it writes to `{}`, outside the project", t);
  }
  return std::nullopt;
}

std::string Offer(const std::vector<std::string>& words) {
  std::vector<std::string> prefix;
  for (const std::string& w : words) {
    // `git commit -m x` gives `git commit`, and `go test ./pkg extra` stops after three words. The
    // first word is kept even when it begins with a dash.
    if (prefix.size() == kMaxOfferWords || (!prefix.empty() && w.starts_with("-"))) break;
    prefix.push_back(w);
  }
  return Joined(prefix);
}

}  // namespace command_rules

std::string_view CommandVerdictName(CommandVerdict verdict) {
  switch (verdict) {
    case CommandVerdict::kAllowed:
      return "allowed";
    case CommandVerdict::kAsk:
      return "asked";
    case CommandVerdict::kDenied:
      return "denied";
  }
  return "unknown";
}

std::vector<std::string> RuleWords(std::string_view rule) {
  ShellLine parsed = ParseShellLine(rule);
  // A rule has to be plain words, because it is compared with commands word for word and anything
  // the shell would act on has no fixed text to compare.
  if (parsed.commands.size() != 1 || parsed.substitution || !parsed.unjudged.empty()) return {};
  const SimpleCommand& c = parsed.commands[0];
  if (!c.assignments.empty() || !c.redirects.empty()) return {};
  if (std::any_of(c.words.begin(), c.words.end(), [](const ShellWord& w) { return !w.literal; })) {
    return {};
  }
  return command_rules::Texts(c.words);
}

CommandJudgement JudgeCommandLine(std::string_view line, const CommandRules& rules,
                                  const CommandPlace& place) {
  std::vector<std::vector<std::string>> allow, deny;
  for (const std::string& r : rules.allow) {
    if (auto words = RuleWords(r); !words.empty()) allow.push_back(std::move(words));
  }
  for (const std::string& r : rules.deny) {
    if (auto words = RuleWords(r); !words.empty()) deny.push_back(std::move(words));
  }
  const ShellLine parsed = ParseShellLine(line);

  // Deny first, on everything the reader made out, even of a line it could not judge whole.
  if (auto words = command_rules::DeniedIn(parsed, deny, 0)) {
    return {CommandVerdict::kDenied,
            fmt::format("`{}` is denied by your rules", command_rules::Joined(*words)), ""};
  }
  if (!parsed.unjudged.empty()) {
    return {CommandVerdict::kAsk, fmt::format("the line holds {}", parsed.unjudged[0]), ""};
  }
  if (parsed.substitution) {
    return {CommandVerdict::kAsk, "the line runs a command substitution", ""};
  }
  // Computed over all commands before the loop, because WritesOutside needs the answer for the
  // first command already.
  const bool changes_directory =
      std::any_of(parsed.commands.begin(), parsed.commands.end(), [](const SimpleCommand& c) {
        return !c.words.empty() &&
               (c.words[0].text == "cd" || c.words[0].text == "pushd" || c.words[0].text == "popd");
      });
  std::string reason;
  std::string offer;
  int without_rule = 0;
  // Set when some command asks for a cause that a new allow rule would not remove.
  bool other_reason = false;
  for (const SimpleCommand& c : parsed.commands) {
    std::vector<std::string> words = command_rules::Texts(c.words);
    std::string why;
    if (!c.assignments.empty()) {
      why = fmt::format("it sets `{}` before the command", c.assignments[0]);
    } else if (words.empty()) {
      why = "a redirection without a command";
    } else if (auto w = std::find_if(c.words.begin(), c.words.end(),
                                     [](const ShellWord& w) { return !w.literal; });
               w != c.words.end()) {
      why = fmt::format("the shell expands `{}`", w->text);
    } else {
      for (const ShellRedirect& r : c.redirects) {
        // Redirections that only read are ignored; the check concerns files the line could change.
        if (!r.Writes()) continue;
        if (auto outside = command_rules::WritesOutside(r, place, changes_directory)) {
          why = *outside;
          break;
        }
      }
    }
    if (!why.empty()) {
      other_reason = true;
      // The first reason found is the one shown, but the loop goes on, because the decision about
      // the offer depends on the remaining commands.
      if (reason.empty()) reason = why;
      continue;
    }
    bool allowed = std::any_of(allow.begin(), allow.end(), [&](const auto& rule) {
      return command_rules::StartsWith(words, rule);
    });
    if (!allowed) {
      ++without_rule;
      if (reason.empty())
        reason = fmt::format("`{}` is not allowed by your rules", command_rules::Joined(words));
      offer = command_rules::Offer(words);
    }
  }
  // An empty reason means that no command raised an objection.
  if (reason.empty()) return {CommandVerdict::kAllowed, "", ""};
  // With `git status` allowed, `git status && make all` has one command without a rule and offers
  // `make all`. For `make all; npm test` the count is 2, and one new prefix would not stop the
  // asking, so nothing is offered.
  if (other_reason || without_rule != 1) offer.clear();
  return {CommandVerdict::kAsk, reason, offer};
}

}  // namespace mivo
