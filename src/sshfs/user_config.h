// UserSSHConfig: a reader of the OpenSSH client configuration ("~/.ssh/config"), enough to resolve
// an alias the way the ssh command does: "Host" blocks with "*"/"?" patterns and "!" negation,
// the first value found wins, and every value of a key can be collected ("IdentityFile").
// "Match" blocks other than "Match all" are never applied: their conditions (exec, localuser, ...)
// are not evaluated here. "Include" is followed (relative names from ~/.ssh). Immutable after
// parsing; safe to share between threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mivo::sshfs {

class UserSSHConfig {
 public:
  // `ssh_dir` resolves relative "Include" names.
  static std::expected<UserSSHConfig, Error> Parse(std::string_view text,
                                                   const std::string& ssh_dir = "");

  // The first value of `key` (case-insensitive) for `alias`, "" when absent.
  std::string Get(std::string_view alias, std::string_view key) const;
  // Every value of `key` for `alias`, in file order.
  std::vector<std::string> GetAll(std::string_view alias, std::string_view key) const;

 private:
  struct Block {
    std::vector<std::string> patterns;                         // empty: applies to every host
    bool never = false;                                        // a "Match" block we cannot evaluate
    std::vector<std::pair<std::string, std::string>> entries;  // lower-case key, raw value
  };
  bool Applies(const Block& block, std::string_view alias) const;
  Error ParseInto(std::string_view text, const std::string& name, const std::string& ssh_dir,
                  int depth);

  std::vector<Block> blocks_;
};

// Whether `host` matches one OpenSSH pattern ("*" any run, "?" one character; case-insensitive).
bool MatchHostPattern(std::string_view pattern, std::string_view host);

// The parsed file at `path`; nullopt when it does not exist; "parse <path>: <cause>" on a syntax
// error.
std::expected<std::optional<UserSSHConfig>, Error> loadUserSSHConfig(const std::string& path);

}  // namespace mivo::sshfs
