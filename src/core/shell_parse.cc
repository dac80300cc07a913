/*
 * Reads a command line in one pass: the Parser pulls tokens from the Lexer and groups them into
 * simple commands, and both write to the same ShellLine. The Lexer removes quotes, records the raw
 * text of substitutions and reads past here-document bodies; the Parser tracks separators,
 * subshell depth and where a command is still owed. Neither stops at most problems: they add a
 * reason to `unjudged` and read on, so the commands found are still listed. The Parser must
 * announce a here-document before it asks for the token after the delimiter, because the Lexer
 * reads the bodies when it meets the line end.
 */
#include "core/shell_parse.h"

#include <algorithm>
#include <array>
#include <optional>

namespace mivo {

// Named rather than anonymous: in a unity build this file shares a unit with others of the package.
namespace shell_reader {

// These count only unquoted and where a command name could stand: "echo if" has a plain argument,
// while "if true" is reported.
constexpr std::array<std::string_view, 20> kReservedWords = {
    "if",    "then", "else", "elif", "fi", "do", "done", "case", "esac",     "while",
    "until", "for",  "in",   "{",    "}",  "!",  "[[",   "]]",   "function", "select"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsOperatorChar(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}
bool IsNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsSpecialParameter(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!' ||
         (c >= '0' && c <= '9');
}
// Tab and newline are left out because they separate tokens. The parameter is unsigned so that
// bytes of 0x80 and above, negative in a signed char, do not pass for control characters.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }

enum class TokenKind { kWord, kOperator, kRedirect, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string op;  // operators and redirections; "\n" for a line end
  ShellWord word;
  // Decides three things later: a quoted word is no reserved word, its digits are no descriptor,
  // and as a here-document delimiter it turns expansion of the body off.
  bool quoted = false;      // the word held a quote or an escape
  bool assignment = false;  // the word begins NAME= with the name unquoted
  int fd = -1;              // for a redirection: the descriptor before it
};

struct HereDocument {
  std::string delimiter;
  bool strip_tabs = false;
  bool expands = false;  // an unquoted delimiter: the body undergoes expansion
};

class Lexer {
 public:
  Lexer(std::string_view s, ShellLine& out) : s_(s), out_(out) {}

  // At the end of the input this returns a default Token, whose kind is kEnd. A line end first
  // consumes the bodies of the waiting here-documents, so their text is never read as commands.
  Token Next() {
    SkipBlanksAndComments();
    if (i_ >= s_.size()) return {};
    char c = s_[i_];
    if (c == '\n') {
      ++i_;
      ReadHereDocuments();
      return Operator("\n");
    }
    if (IsOperatorChar(c)) return ReadOperator(-1);
    return ReadWord();
  }

  // A here-document whose body starts after the next line end.
  void ExpectHereDocument(HereDocument doc) { pending_.push_back(std::move(doc)); }

  // Covers input that ends before the line end that would have started the bodies: "cat <<EOF"
  // alone is then reported as not closed.
  void Finish() {
    if (!pending_.empty()) ReadHereDocuments();
  }

 private:
  static Token Operator(std::string op) { return Token{.kind = TokenKind::kOperator, .op = op}; }

  // Each reason is kept once, however often it occurs. The Parser's method of the same name checks
  // the same list.
  void Unjudged(std::string why) {
    if (std::find(out_.unjudged.begin(), out_.unjudged.end(), why) == out_.unjudged.end()) {
      out_.unjudged.push_back(std::move(why));
    }
  }

  bool At(std::string_view prefix) const { return s_.substr(i_).starts_with(prefix); }

  // A "#" starts a comment only here, between tokens, so "a#b" stays one word. The newline after a
  // comment is left unread, as it still has to end the command.
  void SkipBlanksAndComments() {
    while (i_ < s_.size()) {
      if (IsBlank(s_[i_])) {
        ++i_;
      } else if (At("\\\n")) {
        i_ += 2;  // a line continuation between words
      } else if (s_[i_] == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  Token ReadOperator(int fd) {
    static constexpr std::array<std::string_view, 9> kOperators = {"&&", "||", ";;", "|&", ";",
                                                                   "&",  "|",  "(",  ")"};
    // Longer spellings come before their own prefixes, since the first match wins: with "<<" ahead
    // of "<<-", the "-" would become part of the delimiter. The whole table is tried before
    // kOperators, or "&>" would be read as "&" followed by ">".
    static constexpr std::array<std::string_view, 12> kRedirects = {
        "<<-", "<<<", "&>>", "<<", "<>", "<&", ">>", ">|", ">&", "&>", "<", ">"};
    // Must come before the table of redirections, where "<" would match first. The result is a
    // word with empty text that is not literal, and characters directly after the ")" still join
    // it.
    if (At("<(") || At(">(")) {
      i_ += 2;
      Substituted(SkipBalanced('(', ')'));  // process substitution runs a command
      return ReadWordRest(Token{.kind = TokenKind::kWord, .word = {.literal = false}});
    }
    for (std::string_view r : kRedirects) {
      if (At(r)) {
        i_ += r.size();
        return Token{.kind = TokenKind::kRedirect, .op = std::string(r), .fd = fd};
      }
    }
    for (std::string_view op : kOperators) {
      if (At(op)) {
        i_ += op.size();
        return Operator(std::string(op));
      }
    }
    return Operator(std::string(1, s_[i_++]));
  }

  // The text is stored raw and is not parsed here.
  void Substituted(std::string_view text) {
    out_.substitution = true;
    out_.substituted.emplace_back(text);
  }

  // Skips to the character closing an opening one already consumed, minding quotes and nesting;
  // returns what lay between them.
  std::string_view SkipBalanced(char open, char close) {
    // Starts at depth 1 for the opening character already consumed. For "$(a (b) c)" the depth
    // goes 1, 2, 1, 0 and the result is "a (b) c", with i_ left just past the last ")". Without a
    // closing character the rest of the input is returned, so the caller still records it.
    const size_t start = i_;
    int depth = 1;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        size_t end = s_.find('\'', i_ + 1);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
        continue;
      }
      ++i_;
      if (c == open) ++depth;
      if (c == close && --depth == 0) return s_.substr(start, i_ - 1 - start);
    }
    Unjudged("an unterminated substitution or expansion");
    return s_.substr(std::min(start, s_.size()));
  }

  // After an opening backquote: skips the command substitution up to its closing one.
  void SkipBackquoted() {
    // A backslash takes the next character with it, so an escaped backquote does not close the
    // substitution.
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '`') i_ += s_[i_] == '\\' ? 2 : 1;
    if (i_ >= s_.size()) {
      Unjudged("an unterminated backquote");
      Substituted(s_.substr(std::min(start, s_.size())));
      return;
    }
    Substituted(s_.substr(start, i_ - start));
    ++i_;
  }

  // After a "$": an expansion of some kind, or a plain dollar sign.
  void ReadDollar(Token& t) {
    // An expansion adds nothing to the word's text and only clears `literal`: "a$X-b" becomes
    // "a-b", not literal. A "$" that starts no expansion is kept as text.
    ++i_;  // the "$"
    if (i_ >= s_.size()) {
      t.word.text += '$';
      return;
    }
    char c = s_[i_];
    if (c == '(') {
      ++i_;  // "$(" and "$((" alike: arithmetic may hold substitutions too
      Substituted(SkipBalanced('(', ')'));
      t.word.literal = false;
    } else if (c == '{') {
      ++i_;
      std::string_view inner = SkipBalanced('{', '}');
      // The whole inside of the braces is recorded, not just the command: "${X:-$(date)}" adds
      // "X:-$(date)".
      if (inner.find("$(") != std::string_view::npos || inner.find('`') != std::string_view::npos) {
        Substituted(inner);
      }
      t.word.literal = false;
    } else if (IsNameStart(c)) {
      while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
      t.word.literal = false;
    } else if (IsSpecialParameter(c)) {
      // Takes one character only, as the shell does for digits: "$10" is the parameter 1 followed
      // by the text "0".
      ++i_;
      t.word.literal = false;
    } else if (c == '\'' || c == '"') {
      t.word.literal = false;  // $'...' and $"..." mean different things to different shells
    } else {
      t.word.text += '$';
    }
  }

  // A "$" or a backquote at the current position, read as the shell expands it; false for any
  // other character.
  bool ReadExpansion(Token& t) {
    if (s_[i_] == '$') {
      ReadDollar(t);
      return true;
    }
    if (s_[i_] != '`') return false;
    t.word.literal = false;
    ++i_;
    SkipBackquoted();
    return true;
  }

  // Pattern characters in here do not clear `literal`, since the shell does not expand them within
  // quotes; "$" and backquotes still do.
  void ReadDoubleQuoted(Token& t) {
    ++i_;  // the opening quote
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        char next = s_[i_ + 1];
        if (next == '\n') {
          i_ += 2;
          continue;
        }
        if (next == '$' || next == '`' || next == '"' || next == '\\') {
          t.word.text += next;
          i_ += 2;
          continue;
        }
        // Before any other character the backslash is itself text, so a quoted "\d" keeps both
        // characters.
        t.word.text += c;
        ++i_;
        continue;
      }
      if (ReadExpansion(t)) continue;
      t.word.text += c;
      ++i_;
    }
    if (i_ >= s_.size()) {
      Unjudged("an unterminated double quote");
      return;
    }
    ++i_;
  }

  Token ReadWord() { return ReadWordRest(Token{.kind = TokenKind::kWord}); }

  // Joins adjacent quoted and unquoted pieces into one word until an unquoted blank, line end or
  // operator, which stays unread for the next token. An empty pair of quotes still gives a word,
  // with empty text.
  Token ReadWordRest(Token t) {
    const size_t start = i_;
    bool name_so_far = true;  // the raw text so far is an unquoted name (for NAME=)
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (IsBlank(c) || c == '\n') break;
      if (IsOperatorChar(c)) {
        // Digits alone before "<" or ">" name a descriptor.
        if ((c == '<' || c == '>') && i_ > start && !t.quoted &&
            std::all_of(s_.begin() + start, s_.begin() + i_,
                        [](char d) { return d >= '0' && d <= '9'; }) &&
            i_ - start < 4) {
          // For "2>&1" the digit read so far is dropped as a word and becomes fd 2 of ">&"; "1" is
          // the next token. At most three digits qualify, which keeps stoi in range; a longer run
          // stays an ordinary word.
          int fd = std::stoi(std::string(s_.substr(start, i_ - start)));
          return ReadOperator(fd);
        }
        break;
      }
      if (IsControl(static_cast<unsigned char>(c))) Unjudged("a control character");
      // Tested before the "=" itself ends the name, so only the first "=" can mark an assignment.
      // "A=1" qualifies; "1A=1" fails on its first character.
      if (c == '=' && name_so_far && i_ > start && IsNameStart(s_[start])) t.assignment = true;
      if (!IsNameChar(c)) name_so_far = false;
      if (c == '\\') {
        t.quoted = true;
        if (i_ + 1 >= s_.size()) {
          Unjudged("a backslash at the end");
          ++i_;
          continue;
        }
        // A backslash before a newline disappears together with it, joining the two halves of the
        // word.
        if (s_[i_ + 1] != '\n') t.word.text += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        t.quoted = true;
        size_t end = s_.find('\'', i_ + 1);
        if (end == std::string_view::npos) {
          Unjudged("an unterminated single quote");
          t.word.text += s_.substr(i_ + 1);
          i_ = s_.size();
          break;
        }
        t.word.text += s_.substr(i_ + 1, end - i_ - 1);
        i_ = end + 1;
        continue;
      }
      if (c == '"') {
        t.quoted = true;
        ReadDoubleQuoted(t);
        continue;
      }
      if (ReadExpansion(t)) continue;
      // Quoted and escaped characters were handled above, so a pattern character that gets here is
      // unquoted.
      if (c == '*' || c == '?' || c == '[') t.word.literal = false;
      if (c == '~' && i_ == start) t.word.tilde = true;
      t.word.text += c;
      ++i_;
    }
    return t;
  }

  // The bodies of the here-documents announced on the line just ended.
  void ReadHereDocuments() {
    // Bodies follow each other in the order their operators were written, so each document starts
    // where the one before it ended.
    for (const HereDocument& doc : pending_) {
      bool closed = false;
      while (i_ < s_.size()) {
        size_t end = s_.find('\n', i_);
        std::string_view line = s_.substr(i_, end == std::string_view::npos ? s_.npos : end - i_);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
        std::string_view compared = line;
        // Tabs are stripped for the comparison only; a recorded line keeps them.
        if (doc.strip_tabs) {
          while (!compared.empty() && compared.front() == '\t') compared.remove_prefix(1);
        }
        if (compared == doc.delimiter) {
          closed = true;
          break;
        }
        if (doc.expands && (line.find("$(") != std::string_view::npos ||
                            line.find('`') != std::string_view::npos)) {
          Substituted(line);
        }
      }
      if (!closed) Unjudged("a here-document without its closing line");
    }
    pending_.clear();
  }

  std::string_view s_;
  size_t i_ = 0;
  ShellLine& out_;
  std::vector<HereDocument> pending_;
};

class Parser {
 public:
  Parser(std::string_view s, ShellLine& out) : lexer_(s, out), out_(out) {}

  // A loop over tokens with a few flags in place of a grammar: subshells only change `depth`, and
  // their commands go into the same flat list.
  void Parse() {
    SimpleCommand current;
    bool have_current = false;  // a command was written since the last separator
    bool after_group = false;   // the last thing was a subshell's ")"
    bool need_command = false;  // the last operator needs a command after it
    int depth = 0;
    // Stores the command only if it holds something, so blank lines and a separator after ")" add
    // no empty entry. The reset makes the moved-from object usable again.
    auto finish = [&]() {
      if (!current.words.empty() || !current.assignments.empty() || !current.redirects.empty()) {
        out_.commands.push_back(std::move(current));
      }
      current = {};
    };
    while (true) {
      Token t = lexer_.Next();
      if (t.kind == TokenKind::kEnd) break;
      if (after_group && t.kind != TokenKind::kOperator) {
        Unjudged("something written after a subshell");
      }
      if (t.kind == TokenKind::kWord) {
        // Only words before the command name can be assignments: in "A=1 env B=2", "B=2" is an
        // argument.
        if (current.words.empty() && t.assignment) {
          current.assignments.push_back(t.word.text);
        } else if (current.words.empty() && !t.quoted && IsReserved(t.word.text)) {
          // The reserved word is reported and dropped, and reading goes on in command position:
          // "if true; then ls; fi" still lists "true" and "ls".
          Unjudged("a compound command (" + t.word.text + ")");
        } else {
          current.words.push_back(std::move(t.word));
        }
        have_current = true;
        need_command = false;
        continue;
      }
      if (t.kind == TokenKind::kRedirect) {
        Token target = lexer_.Next();
        if (target.kind != TokenKind::kWord) {
          Unjudged("a redirection without a target");
          break;
        }
        // The delimiter is copied here, before the target is moved into the redirection below, and
        // before another token is read.
        if (t.op == "<<" || t.op == "<<-") {
          lexer_.ExpectHereDocument({.delimiter = target.word.text,
                                     .strip_tabs = t.op == "<<-",
                                     .expands = !target.quoted});
        }
        current.redirects.push_back({.fd = t.fd, .op = t.op, .target = std::move(target.word)});
        have_current = true;
        need_command = false;
        continue;
      }
      const std::string& op = t.op;
      if (op == "(") {
        // In "f() ..." the name is already a current command when "(" arrives; in "a && (b)" the
        // operator has cleared it.
        if (have_current) Unjudged("a function definition or a misplaced \"(\"");
        finish();
        ++depth;
        have_current = false;
        after_group = false;
        need_command = true;
        continue;
      }
      if (op == ")") {
        if (depth == 0) Unjudged("an unmatched \")\"");
        if (!have_current) Unjudged("an empty command");
        finish();
        // Held at 0 so that a stray ")" cannot cancel a later "(" that is never closed.
        depth = std::max(0, depth - 1);
        // A finished subshell counts as a command, so an operator may follow it, as in "(a) && b".
        have_current = true;
        after_group = true;
        need_command = false;
        continue;
      }
      after_group = false;
      if (op == "\n") {
        finish();
        if (!need_command) have_current = false;
        continue;  // a line end after "&&", "||" or "|" continues the list
      }
      if (op == ";;" || op == "|&") Unjudged("the operator " + op);
      if (!have_current) Unjudged("a command missing before \"" + op + "\"");
      finish();
      have_current = false;
      // ";" and "&" may end a line, while the other operators promise another command: "a &&" is
      // reported at the end.
      need_command = op != ";" && op != "&";
    }
    lexer_.Finish();
    if (depth > 0) Unjudged("an unclosed \"(\"");
    if (need_command) Unjudged("a command missing at the end");
    // Stores the last command when no separator or line end followed it.
    finish();
  }

 private:
  static bool IsReserved(const std::string& word) {
    return std::find(kReservedWords.begin(), kReservedWords.end(), word) != kReservedWords.end();
  }

  void Unjudged(std::string why) {
    if (std::find(out_.unjudged.begin(), out_.unjudged.end(), why) == out_.unjudged.end()) {
      out_.unjudged.push_back(std::move(why));
    }
  }

  Lexer lexer_;
  ShellLine& out_;
};

}  // namespace shell_reader

bool ShellRedirect::Writes() const {
  if (op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "&>" || op == "&>>") return true;
  if (op == ">&") {
    // ">&2" and ">&-" duplicate or close a descriptor; ">&file" writes the file.
    const std::string& t = target.text;
    // A target that is not literal counts as a file, since its value is unknown. The empty text
    // needs its own test because all_of is true for an empty range.
    return !target.literal || t.empty() ||
           !(t == "-" ||
             std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
  return false;
}

// The result owns its strings and does not refer to `line` afterwards.
ShellLine ParseShellLine(std::string_view line) {
  ShellLine out;
  shell_reader::Parser(line, out).Parse();
  return out;
}

}  // namespace mivo
