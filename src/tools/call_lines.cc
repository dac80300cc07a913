/*
 * Turns a tool call's raw JSON arguments into the one line the transcript shows for it. Each
 * builder pulls its arguments out with Arg or GetInt, formats a sentence and hands it to CallLine,
 * which wraps it with a label in a KindToolCall event. Nothing is validated on the way: Arg drops
 * the flag that tells whether the key was found, so a call with a missing argument still gets a
 * line.
 */
#include "tools/call_lines.h"

#include <fmt/format.h>

#include <string>

#include "tools/args.h"

namespace mivo::tools {
namespace {

OutputEvent CallLine(std::string label, std::string text) {
  return OutputEvent{.Kind = KindToolCall, .Text = std::move(text), .Name = std::move(label)};
}

std::string Arg(const nlohmann::json& args, const char* key) { return GetString(args, key).first; }

// Where a search looks, when the call names a directory below the project: " under <path>".
std::string Under(const nlohmann::json& args) {
  std::string path = Arg(args, "path");
  return path.empty() ? "" : " under " + path;
}

}  // namespace

OutputEvent ReadFileCallLine(const nlohmann::json& args) {
  std::string path = Arg(args, "path");
  int64_t offset = GetInt(args, "offset");
  // Only a positive offset is shown, so an offset of 0 gives the bare path, as for a read from the
  // start.
  return CallLine("Read", offset > 0 ? fmt::format("Reading file {}:{}", path, offset)
                                     : fmt::format("Reading file {}", path));
}

OutputEvent WriteFileCallLine(const nlohmann::json& args) {
  return CallLine("Write", fmt::format("Writing file {} ", Arg(args, "path")));
}

OutputEvent EditFileCallLine(const nlohmann::json& args) {
  return CallLine("Edit", fmt::format("Updating file {} ", Arg(args, "path")));
}

OutputEvent ListDirCallLine(const nlohmann::json& args) {
  std::string path = Arg(args, "path");
  return CallLine("List Dir", fmt::format("Listing Directory {}", path.empty() ? "." : path));
}

OutputEvent GlobCallLine(const nlohmann::json& args) {
  std::string under = Under(args);
  // Without a directory the line ends in a single blank; with path src, pattern *.cc gives "Glob
  // *.cc under src".
  return CallLine("Glob",
                  fmt::format("Glob {}{}", Arg(args, "pattern"), under.empty() ? " " : under));
}

OutputEvent GrepCallLine(const nlohmann::json& args) {
  std::string include = Arg(args, "include");
  std::string where = include.empty() ? Arg(args, "path") : include + Under(args);
  return CallLine("Grep", fmt::format("Grepping for {} in {}", Arg(args, "pattern"), where));
}

OutputEvent CommandCallLine(const nlohmann::json& args) {
  return CallLine("BASH", fmt::format("Executing {}", Arg(args, "command")));
}

}  // namespace mivo::tools
