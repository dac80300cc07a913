// A reader of POSIX shell command lines, for judging what a line would run before a shell runs
// it. It splits a line into its simple commands (across ";", "&&", "||", "|", "&", newlines and
// subshells), removes quotes and escapes as the shell does, and reports what it cannot know
// without running anything: expansions, command substitutions, assignments before a command,
// redirections and their targets. Whatever it does not fully understand (compound commands,
// unterminated quotes, syntax errors, control characters) it names in `unjudged`, so that a
// caller asks rather than guesses. It never runs or expands anything. Pure functions: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivo {

// A word after quote removal. `literal` is false when the shell would change it before use: a
// parameter expansion ($X, ${X}), a command substitution or an unquoted pattern character (*, ?,
// [). A leading unquoted "~" stays in `text`; `tilde` says it was not quoted.
struct ShellWord {
  std::string text;
  bool literal = true;
  bool tilde = false;

  bool operator==(const ShellWord&) const = default;
};

// One redirection. For a here-document (op "<<" or "<<-") `target` is its delimiter.
struct ShellRedirect {
  int fd = -1;     // the descriptor written before the operator; -1 when none was
  std::string op;  // "<", ">", ">>", ">|", "<>", "<&", ">&", "&>", "&>>", "<<", "<<-", "<<<"
  ShellWord target;

  // The operator opens its target for writing (a file, unless it is a descriptor duplication).
  bool Writes() const;
};

struct SimpleCommand {
  std::vector<std::string> assignments;  // "NAME=value" words before the command, as written
  std::vector<ShellWord> words;          // the command and its arguments
  std::vector<ShellRedirect> redirects;
};

struct ShellLine {
  std::vector<SimpleCommand> commands;  // in the order written, those of subshells included
  bool substitution = false;          // $( ), backquotes or <( ) anywhere, also in a here-document
  // The text of each substitution (and each here-document line holding one), as written.
  std::vector<std::string> substituted;
  std::vector<std::string> unjudged;  // what the reader could not judge, one reason each
};

ShellLine ParseShellLine(std::string_view line);

}  // namespace mivo
