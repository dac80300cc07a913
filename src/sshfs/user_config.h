// UserSSHConfig: the OpenSSH client configuration ("~/.ssh/config") read the way ssh reads it, to
// resolve one destination. Lines apply while the last "Host" or "Match" line matched; the first
// value of a key wins (every value is kept, for "IdentityFile"); an "Include" inside a block
// applies only when that block does, and its own blocks only within it; a word that begins with
// "#" ends the line. "Match" evaluates host, originalhost, user, exec and all (each negatable with
// "!"); a "Match" line with any other criterion makes the resolution fail (Resolved::error), since
// guessing whether its block applies could connect somewhere the user did not mean. Immutable
// after parsing; safe to share between threads.
#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mivo::sshfs {

class UserSSHConfig {
 public:
  // `ssh_dir` resolves relative "Include" names.
  [[nodiscard]] static std::expected<UserSSHConfig, Error> Parse(std::string_view text,
                                                                 const std::string& ssh_dir = "");

  // What the configuration says for one destination: keys in lower case, values in file order.
  class Resolved {
   public:
    // The first value of `key` (any case), "" when absent.
    std::string Get(std::string_view key) const;
    // Every value of `key`, in file order.
    std::vector<std::string> GetAll(std::string_view key) const;
    // Of keys that compete (ProxyJump and ProxyCommand: the one given first wins), the one whose
    // first value came first in the file (any case as given); "" when none of them is set.
    std::string_view FirstGiven(std::initializer_list<std::string_view> keys) const;
    // Why the configuration cannot be applied to this destination (an unsupported "Match"
    // criterion), or empty.
    const Error& error() const { return error_; }

   private:
    friend class UserSSHConfig;
    std::map<std::string, std::vector<std::string>> values_;
    std::map<std::string, size_t> first_at_;  // where each key's first value came, in line order
    Error error_;
  };

  // `alias` is the host as the user typed it, `user` the user typed with it ("" for none) and
  // `local_user` the local login name ("Match user" compares it when nothing else names a user).
  Resolved Resolve(std::string_view alias, std::string_view user,
                   std::string_view local_user) const;

 private:
  struct File;
  struct Line {
    std::string key;  // lower case
    std::vector<std::string> args;
    std::string where;           // "file line N", for the log
    std::vector<File> included;  // "include": every file it names, in order
  };
  struct File {
    std::vector<Line> lines;
  };
  struct State;

  static Error ParseFile(std::string_view text, const std::string& name, const std::string& ssh_dir,
                         int depth, File& out);
  static void Eval(const File& file, State& state, bool& active, bool never);

  File root_;
};

// A HostName value as ssh expands it: "%h" is the alias, "%%" a "%"; nothing else is expanded.
std::string ExpandHostName(std::string_view value, std::string_view alias);

// Whether `host` matches one OpenSSH pattern ("*" any run, "?" one character); case matters, as it
// does for "Host" lines.
bool MatchHostPattern(std::string_view pattern, std::string_view host);

// The parsed file at `path`; nullopt when it does not exist; "parse <path>: <cause>" on a syntax
// error.
[[nodiscard]] std::expected<std::optional<UserSSHConfig>, Error> LoadUserSSHConfig(
    const std::string& path);

}  // namespace mivo::sshfs
