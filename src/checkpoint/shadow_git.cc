/*
 * Builds and runs the git commands that keep a project's files in a repository outside the
 * project. Git and GitOutput pass their arguments through Command, which turns them into a call of
 * env: variables cleared, variables set, then git with its settings and the caller's arguments.
 * Git returns what the run printed, while GitOutput and ProgramOutput send standard output to a
 * file in the store and read that back. Init has to succeed before the other git calls, because
 * they name the git directory it creates. Calls that pass no index work on the shared one.
 */
#include "checkpoint/shadow_git.h"

#include <fmt/format.h>

#include "core/path.h"
#include "core/program_files.h"
#include "core/strings.h"

namespace mivo::checkpoint {

namespace {

// Variables of the caller that would point git at another repository, index or configuration.
constexpr const char* kClearedVariables[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_CONFIG_SYSTEM",
    "GIT_EXTERNAL_DIFF",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_REPLACE_REF_BASE",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_EXEC_PATH",
};

// Settings that keep every configurable behaviour of git off, whatever the project holds.
constexpr const char* kSettings[] = {
    "core.hooksPath=/dev/null",
    "core.fsmonitor=false",
    "core.untrackedCache=true",
    "core.autocrlf=false",
    "core.safecrlf=false",
    "core.symlinks=true",
    "core.filemode=true",
    "core.ignorecase=false",
    "core.precomposeunicode=false",
    "core.quotePath=false",
    "core.sparseCheckout=false",
    "core.splitIndex=false",
    "core.preloadIndex=true",
    "core.bigFileThreshold=512m",
    "gc.auto=0",
    "maintenance.auto=false",
    "advice.addEmbeddedRepo=false",
    "advice.addIgnoredFile=false",
    "submodule.recurse=false",
    "index.version=4",
    "user.name=mivo",
    "user.email=mivo@localhost",
    "commit.gpgSign=false",
};

// Attributes of the store outrank every .gitattributes of the project: no filter, no line-end or
// encoding conversion, no keyword expansion.
constexpr const char* kAttributes =
    "* -text -eol -crlf -filter -ident -working-tree-encoding -diff -merge\n";

}  // namespace

ShadowGit::ShadowGit(std::shared_ptr<FS> fs, std::string store, std::string work_tree)
    : fs_(std::move(fs)), store_(std::move(store)), work_tree_(std::move(work_tree)) {}

std::string ShadowGit::IndexPath() const { return PathJoin({store_, "index"}); }

// The order of the groups matters. env takes its -u options first, then the NAME=value pairs, then
// the program; git accepts -C, --git-dir and -c only before its subcommand. With args
// {"write-tree"} and an empty index, the list ends in write-tree and GIT_INDEX_FILE names the
// shared index.
std::vector<std::string> ShadowGit::Command(const std::vector<std::string>& args,
                                            const std::string& index) const {
  std::vector<std::string> cmd;
  // GIT_INDEX_FILE is cleared here and set again below. env removes variables before it sets any,
  // so the value given below holds.
  for (const char* name : kClearedVariables) {
    cmd.push_back("-u");
    cmd.push_back(name);
  }
  cmd.insert(
      cmd.end(),
      {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_ATTR_NOSYSTEM=1",
       "GIT_TERMINAL_PROMPT=0",  // Paths are paths, never patterns; check-ignore takes no pathspec
                                 // magic at all.
       !args.empty() && args.front() == "check-ignore" ? "GIT_LITERAL_PATHSPECS=0"
                                                       : "GIT_LITERAL_PATHSPECS=1",
       "GIT_ADVICE=0", "LC_ALL=C", "GIT_INDEX_FILE=" + (index.empty() ? IndexPath() : index), "git",
       "-C", work_tree_, "--git-dir=" + PathJoin({store_, "git"}), "--work-tree=" + work_tree_});
  // A setting given with -c outranks the repository's own config file, so a change to the list
  // also takes effect in stores that exist already.
  for (const char* setting : kSettings) {
    cmd.push_back("-c");
    cmd.push_back(setting);
  }
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

namespace {

// Prefers what the program printed, which tells more than the bare error of the run, and falls
// back to that error when nothing was printed. The run's error stays attached as a cause either
// way.
Error Failed(std::string_view what, const RunResult& r) {
  std::string_view output = TrimSpace(r.output);
  return Error::WithCauses(
      fmt::format("{}: {}", what, output.empty() ? r.err.Text() : std::string(output)), {r.err});
}

}  // namespace

std::expected<std::string, Error> ShadowGit::Git(const CancelCtx& ctx,
                                                 const std::vector<std::string>& args,
                                                 const std::string& index) const {
  RunResult r = fs_->Run(ctx, "env", Command(args, index));
  if (r.err) return std::unexpected(Failed(args.empty() ? "git" : "git " + args.front(), r));
  return std::move(r.output);
}

std::expected<std::string, Error> ShadowGit::GitOutput(const CancelCtx& ctx,
                                                       const std::vector<std::string>& args,
                                                       const std::string& index) {
  // ProgramOutput executes the list as it stands, so env has to be put in front here. These calls
  // share the name "git" and with it one output file: two at the same time would overwrite each
  // other's result.
  std::vector<std::string> command = {"env"};
  for (std::string& a : Command(args, index)) command.push_back(std::move(a));
  auto out = ProgramOutput(ctx, command, "git");
  if (!out)
    return std::unexpected(Errorf("git {}: {}", args.empty() ? "" : args.front(), out.error()));
  return out;
}

std::expected<std::string, Error> ShadowGit::ProgramOutput(const CancelCtx& ctx,
                                                           const std::vector<std::string>& command,
                                                           const std::string& name) const {
  const std::string file = PathJoin({store_, "output-" + name});
  // The shell takes the file as $1 and shifts it away, which leaves the command in "$@" with
  // spaces and quotes in its arguments intact. Only standard output is redirected, so error
  // messages do not end up in the returned content.
  std::vector<std::string> script = {"-c", "f=$1; shift; exec \"$@\" >\"$f\"", "sh", file};
  script.insert(script.end(), command.begin(), command.end());
  RunResult r = fs_->Run(ctx, "sh", script);
  if (r.err) return std::unexpected(Failed(command.empty() ? "sh" : command.front(), r));
  // The file is left in the store; the next call with the same name truncates it.
  return fs_->ReadFile(file);
}

Error ShadowGit::Program(const CancelCtx& ctx, const std::string& name,
                         const std::vector<std::string>& args) const {
  RunResult r = fs_->Run(ctx, name, args);
  return r.err ? Failed(name, r) : Error();
}

Error ShadowGit::Init(const CancelCtx& ctx) {
  const std::string git_dir = PathJoin({store_, "git"});
  if (fs_->Stat(PathJoin({git_dir, "HEAD"}))) return {};
  // The mode applies to the store directory itself, which will hold copies of the project's files.
  // Parents that -p has to create get the default mode.
  if (Error err = Program(ctx, "mkdir", {"-p", "-m", "700", "--", store_})) return err;
  // The empty template keeps sample hooks and other template files out of the new repository. It
  // also leaves out the info directory, which is why that is made separately below.
  RunResult r = fs_->Run(
      ctx, "env",
      {"-u", "GIT_DIR", "-u", "GIT_TEMPLATE_DIR", "GIT_CONFIG_NOSYSTEM=1",
       "GIT_CONFIG_GLOBAL=/dev/null", "git", "init", "-q", "--bare", "--template=", git_dir});
  if (r.err) return Failed("git init", r);
  if (Error err = Program(ctx, "mkdir", {"-p", "--", PathJoin({git_dir, "info"})})) return err;
  if (Error err = fs_->WriteFile(PathJoin({git_dir, "info", "attributes"}), kAttributes, 0600)) {
    return err;
  }
  // Mivo's own files in the project (its log, the documentation index) are no part of it.
  std::string exclude = fmt::format("/{}\n/{}\n", kLogFileName, kIndexFileName);
  for (std::string_view suffix : kIndexCompanionSuffixes) {
    exclude += fmt::format("/{}{}\n", kIndexFileName, suffix);
  }
  // Without a leading slash this pattern matches in every directory, while those above are tied to
  // the top of the project. The exclusions hold for a plain git add -A; a path added with -f is
  // recorded regardless.
  exclude += fmt::format("*{}*\n", kTempFileInfix);
  return fs_->WriteFile(PathJoin({git_dir, "info", "exclude"}), exclude, 0600);
}

}  // namespace mivo::checkpoint
