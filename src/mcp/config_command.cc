/*
 * Turns the words of an mcp command into a listing or a text edit of the user's YAML
 * configuration. RunMcpCommand picks the handler; adding and removing both read the file whole,
 * hand its text to AddServerEntry or RemoveServerEntry, and write only if that succeeds. Those two
 * work on a vector of lines: FindSection gives the range to edit, and CheckReadable parses the
 * joined result before it is returned. Expected failures travel as error values and end as status
 * 1 with a message, while bad arguments end as status 2 with the usage text.
 */
#include "mcp/config_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/own_file.h"
#include "core/strings.h"
#include "mcp/server_config.h"

namespace mivo::mcp {

namespace {

constexpr const char* kUsageText =
    "usage: mivo mcp add NAME [--env NAME=VALUE]... [--trust] [--] COMMAND [ARG...]\n"
    "       mivo mcp add NAME URL [--header \"Name: value\"]... [--trust]\n"
    "       mivo mcp list\n"
    "       mivo mcp remove NAME\n";

// A final newline makes no extra empty line, so "a\nb" and "a\nb\n" both give two lines. Joined
// ends every line with a newline, so an edited file gains a final one if it had none.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Only spaces count; a tab ends the count.
size_t Indent(const std::string& line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// Comment lines count as blank, so a comment at column 0 inside the section neither ends it nor
// sets its indent.
bool Blank(const std::string& line) {
  std::string_view t = TrimSpace(line);
  return t.empty() || t.front() == '#';
}

// "key:" alone on its line (perhaps with a comment): the start of a block mapping.
bool BlockKey(const std::string& line, std::string_view key) {
  // "mcp_servers:  # mine" passes; "mcp_servers: {}" does not, since there are no entry lines
  // there to edit.
  if (!std::string_view(line).starts_with(key)) return false;
  std::string_view rest = TrimSpace(std::string_view(line).substr(key.size()));
  return rest.starts_with(":") &&
         (TrimSpace(rest.substr(1)).empty() || TrimSpace(rest.substr(1)).front() == '#');
}

// Line indices into the vector that FindSection was given; inserting or erasing lines makes them
// stale.
struct Section {
  size_t header;  // the "mcp_servers:" line
  size_t end;     // one past its last entry line
  size_t indent;  // of its entries
};

// Has three outcomes: an error when the section is in a form that can't be edited by lines, an
// empty optional when there is none, or its range. Only a key at column 0 is considered.
std::expected<std::optional<Section>, Error> FindSection(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("mcp_servers")) continue;
    if (!BlockKey(lines[i], "mcp_servers")) {
      return std::unexpected(
          Error::New("its mcp_servers section is not written one entry per line; edit it by hand"));
    }
    // The indent of 2 stands only when the header has no entries below it; otherwise the first
    // entry line sets it.
    Section s{i, i + 1, 2};
    bool first = true;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (Blank(lines[j])) continue;
      if (Indent(lines[j]) == 0) break;
      if (first) s.indent = Indent(lines[j]);
      first = false;
      // Moves only on entry lines, so blanks and comments trailing the section stay outside it.
      // With the header at index 0, entries at 1 to 3, a blank at 4 and another key at 5, end is
      // 4.
      s.end = j + 1;
    }
    return s;
  }
  return std::optional<Section>();
}

// Reads the text back as the program will, the variables it names taken as set.
Error CheckReadable(const std::string& text, const std::string& name, bool present) {
  auto configs = ParseServerConfigs(text, [](const std::string&) { return "x"; });
  if (!configs) return configs.error();
  for (const ServerConfigError& e : configs->errors) {
    // Errors in other entries are passed over, so one that was already broken doesn't block this
    // edit.
    if (e.name == name || e.name == "mcp_servers") return e.err;
  }
  bool found = false;
  for (const ServerConfig& c : configs->servers) found = found || c.name == name;
  // `present` is true after an add and false after a removal.
  if (found != present) return Error::New("the edited file does not read back as it should");
  return {};
}

std::expected<std::string, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file reads as empty text, which lets the first add create it.
    if (errno == ENOENT) return std::string();
    return std::unexpected(Errorf("{}: {}", path, std::strerror(errno)));
  }
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::unexpected(Errorf("{}: {}", path, std::strerror(errno)));
  return text;
}

Error WriteFile(const std::string& path, const std::string& text) {
  mode_t mode = 0600;
  struct stat st;
  // The mask drops the file type bits and keeps the permission bits; 0600 remains for a new file.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    if (Error err = MakePrivateDirs(path.substr(0, slash))) return err;
  }
  // The temporary file sits beside the target, so the rename stays within one file system and
  // readers see either the old text or the new. A leftover from an earlier run is unlinked first,
  // because O_EXCL refuses an existing file.
  std::string temp = path + ".mivo-tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Errorf("{}: {}", temp, std::strerror(errno));
  // A short write counts as a failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The call comes before `&& ok` here and below, so the descriptor is closed even after a failed
  // write.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // The message is built before the unlink, which could change errno.
    Error err = Errorf("{}: {}", path, std::strerror(errno));
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

McpCommandResult Usage(std::string why) { return {2, "", "mivo mcp: " + why + "\n" + kUsageText}; }

// Entries that fail to parse are listed last with their error, and the status stays 0.
McpCommandResult List(const std::string& user_file) {
  auto text = ReadFile(user_file);
  if (!text) return {1, "", "mivo mcp: " + text.error().Text() + "\n"};
  // ${NAME} references are shown as written: they are read at run time.
  auto configs = ParseServerConfigs(
      *text, [](const std::string& var) -> std::optional<std::string> { return "${" + var + "}"; });
  if (!configs) return {1, "", "mivo mcp: " + user_file + ": " + configs.error().Text() + "\n"};
  McpCommandResult r;
  if (configs->servers.empty() && configs->errors.empty()) {
    r.out = "No MCP servers in " + user_file + "\n";
  }
  for (const ServerConfig& c : configs->servers) {
    std::string where = c.IsHttp() ? "http: " + c.url : "stdio: " + c.command;
    for (const std::string& a : c.args) where += " " + a;
    r.out += fmt::format("{}  {}{}{}\n", c.name, where, c.trust ? " (trusted)" : "",
                         c.enabled ? "" : " (disabled)");
  }
  for (const ServerConfigError& e : configs->errors) r.out += e.name + "  " + e.err.Text() + "\n";
  return r;
}

// args[0] is "add" itself, so the name is args[1] and options start at index 2.
McpCommandResult Add(const std::vector<std::string>& args, const std::string& user_file) {
  if (args.size() < 2) return Usage("add needs a NAME and a COMMAND or URL");
  const std::string& name = args[1];
  std::vector<std::pair<std::string, Json>> fields;
  Json env = Json::object(), headers = Json::object();
  bool trust = false;
  // Reads the option at args[i] (moving past its value); false when args[i] is no option.
  std::string problem;
  // Leaves i on the last word it used, and the caller's ++ moves on: for "add fs --env A=1 npx" i
  // goes from 2 to 3 here, then to 4, where "npx" gives false. A malformed option still returns
  // true, with `problem` set, so callers must check that too.
  auto option = [&](size_t& i) {
    const std::string& a = args[i];
    if (a == "--trust") {
      trust = true;
    } else if (a == "--env" || a == "--header") {
      // A missing value becomes empty, has no separator and is reported below.
      const std::string v = i + 1 < args.size() ? args[++i] : "";
      size_t sep = a == "--env" ? v.find('=') : v.find(':');
      // The split is at the first separator, so "A=b=c" sets A to "b=c"; an empty name is refused.
      if (sep == std::string::npos || sep == 0) {
        problem = a == "--env" ? "--env takes NAME=VALUE" : "--header takes \"Name: value\"";
      } else {
        (a == "--env" ? env : headers)[v.substr(0, sep)] =
            std::string(TrimSpace(v.substr(sep + 1)));
      }
    } else if (a.starts_with("--") && a != "--") {
      problem = "unknown option " + a;
    } else {
      return false;
    }
    return true;
  };
  size_t i = 2;
  while (i < args.size() && option(i) && problem.empty()) ++i;
  if (!problem.empty()) return Usage(problem);
  if (i < args.size() && args[i] == "--") ++i;
  if (i == args.size()) return Usage("add needs a COMMAND or URL");
  bool http = args[i].starts_with("http://") || args[i].starts_with("https://");
  if (http) {
    // Options may stand on either side of a URL, so the --env check has to wait until this loop is
    // done.
    for (size_t j = i + 1; j < args.size(); ++j) {
      if (!option(j)) return Usage("only options may follow the URL");
      if (!problem.empty()) return Usage(problem);
    }
    if (!env.empty()) return Usage("--env applies only to a server with a COMMAND");
    fields.emplace_back("url", args[i]);
    if (!headers.empty()) fields.emplace_back("headers", headers);
  } else {
    if (!headers.empty()) return Usage("--header applies only to a server with a URL");
    fields.emplace_back("command", args[i]);
    Json rest = Json::array();
    // Every word after the command belongs to it, even one like --trust: "add fs npx --trust"
    // passes --trust to npx and leaves the entry untrusted.
    for (size_t j = i + 1; j < args.size(); ++j) rest.push_back(args[j]);
    if (!rest.empty()) fields.emplace_back("args", rest);
    if (!env.empty()) fields.emplace_back("env", env);
  }
  if (trust) fields.emplace_back("trust", true);
  // The file is first touched here, once all arguments have been accepted.
  auto text = ReadFile(user_file);
  if (!text) return {1, "", "mivo mcp: " + text.error().Text() + "\n"};
  auto edited = AddServerEntry(*text, name, fields);
  if (!edited) return {1, "", "mivo mcp: " + user_file + ": " + edited.error().Text() + "\n"};
  if (Error err = WriteFile(user_file, *edited)) return {1, "", "mivo mcp: " + err.Text() + "\n"};
  return {0, fmt::format("Added MCP server {} to {}\n", name, user_file), ""};
}

McpCommandResult Remove(const std::vector<std::string>& args, const std::string& user_file) {
  if (args.size() != 2) return Usage("remove takes one NAME");
  auto text = ReadFile(user_file);
  if (!text) return {1, "", "mivo mcp: " + text.error().Text() + "\n"};
  auto edited = RemoveServerEntry(*text, args[1]);
  if (!edited) return {1, "", "mivo mcp: " + user_file + ": " + edited.error().Text() + "\n"};
  if (Error err = WriteFile(user_file, *edited)) return {1, "", "mivo mcp: " + err.Text() + "\n"};
  return {0, fmt::format("Removed MCP server {} from {}\n", args[1], user_file), ""};
}

}  // namespace

std::expected<std::string, Error> AddServerEntry(
    std::string_view text, const std::string& name,
    const std::vector<std::pair<std::string, Json>>& fields) {
  std::vector<std::string> lines = Lines(text);
  auto section = FindSection(lines);
  if (!section) return std::unexpected(section.error());
  // Each variable reads as "x", so an unset one doesn't get in the way of the duplicate check.
  auto existing = ParseServerConfigs(text, [](const std::string&) { return "x"; });
  if (!existing) return std::unexpected(existing.error());
  for (const ServerConfig& c : existing->servers) {
    if (c.name == name) {
      return std::unexpected(Errorf("a server named {} is there already; remove it first", name));
    }
  }
  size_t at = lines.size();
  size_t indent = 2;
  if (*section) {
    at = (*section)->end;
    indent = (*section)->indent;
  } else {
    lines.push_back("mcp_servers:");
    // Taken again after the header is appended, so the entry lands below it.
    at = lines.size();
  }
  std::string pad(indent, ' ');
  std::vector<std::string> entry = {pad + name + ":"};
  // Fields sit at twice the entry indent: with 2, "  fs:" is followed by "    command: \"npx\"".
  // dump() without arguments keeps each value on one line.
  for (const auto& [key, value] : fields) entry.push_back(pad + pad + key + ": " + value.dump());
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry.begin(), entry.end());
  std::string out = Joined(lines);
  if (Error err = CheckReadable(out, name, true)) return std::unexpected(err);
  return out;
}

std::expected<std::string, Error> RemoveServerEntry(std::string_view text,
                                                    const std::string& name) {
  std::vector<std::string> lines = Lines(text);
  auto section = FindSection(lines);
  if (!section) return std::unexpected(section.error());
  if (*section) {
    const Section& s = **section;
    for (size_t i = s.header + 1; i < s.end; ++i) {
      // Deeper lines are fields of an entry, so a field that shares the name is not taken for it.
      if (Indent(lines[i]) != s.indent) continue;
      std::string_view key = std::string_view(lines[i]).substr(s.indent);
      // The colon must follow the name, spaces aside: "git" matches "git:" but not "github:",
      // where "hub:" is left over.
      if (!key.starts_with(name) || !TrimSpace(key.substr(name.size())).starts_with(":")) continue;
      // The entry runs to the next line at its own indent or less, within the section. Blank and
      // comment lines before that go with it.
      size_t end = i + 1;
      while (end < s.end && (Blank(lines[end]) || Indent(lines[end]) > s.indent)) ++end;
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i),
                  lines.begin() + static_cast<std::ptrdiff_t>(end));
      // The header line stays even when the last entry is removed.
      std::string out = Joined(lines);
      if (Error err = CheckReadable(out, name, false)) return std::unexpected(err);
      return out;
    }
  }
  // Reached also when the file has no section at all.
  return std::unexpected(Errorf("there is no MCP server named {}", name));
}

// Expects the subcommand in args[0] and passes the whole vector on, so the handlers count that
// word too.
McpCommandResult RunMcpCommand(const std::vector<std::string>& args, const std::string& user_file) {
  if (args.empty()) return Usage("say add, list or remove");
  if (args[0] == "add") return Add(args, user_file);
  if (args[0] == "list") return args.size() == 1 ? List(user_file) : Usage("list takes nothing");
  if (args[0] == "remove") return Remove(args, user_file);
  return Usage("unknown command " + args[0]);
}

}  // namespace mivo::mcp
