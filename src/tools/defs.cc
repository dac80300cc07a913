/*
 * Builds the tool definitions offered to the model: each joins a name, a prompt, a parameter
 * schema, an effect, the function that runs the call and, for most, one that makes its call line.
 * DefsWithConfig assembles the full list, and OnlyDefs, PlanDefs and ReadOnlyDefs build that list
 * and erase what their caller may not have, by name or by effect. The effect given to a definition
 * therefore decides which agents get the tool. The command policy is captured by the definitions
 * that run commands and lives as long as they do.
 */
#include "tools/defs.h"

#include <algorithm>
#include <set>

#include "tools/args.h"
#include "tools/bodies.h"
#include "tools/call_lines.h"
#include "tools/checks.h"

namespace mivo::tools {

namespace {

// The prompts are raw strings, so line breaks, quotes and backslashes reach the model exactly as
// written. They also promise behaviour, here the 500-line default and the 64 KiB line limit, so a
// change of such a limit in the tool has to be made in this text too.
const char* const readFilePrompt = R"TXT(Reads a text file from the project and returns its lines.

Usage:
- `path` should be an absolute path; a relative path is taken from the project directory. The call fails for a path that does not exist.
- By default it returns up to 500 lines from the start of the file. `offset` is the 1-based number of the first line to return; omit it or pass 0 to start at the beginning. Read later sections of a long file by calling again with a larger offset.
- The lines come back exactly as they are in the file, joined with line feeds: there are no line numbers and no other prefixes, and long lines are not shortened. An empty file, or an offset past the end of the file, gives an empty result.
- It reads files only. To see what a directory holds, use `list_dir`; to find files by name, use `glob`; to find where something is in a large file or across files, use `grep` first and then read the part you need.
- Binary files (images, PDFs, archives, compiled objects) are refused, and so are files that contain a line longer than 64 KiB.
- Read whole sections rather than tiny slices of about 30 lines; when you need several files, call this tool for all of them in parallel in one response.)TXT";

// Sends partial changes to edit_file, because a write replaces everything: content the model
// leaves out is lost. The tool names in the text must match those given to Def in DefsWithConfig.
const char* const writeFilePrompt = R"TXT(Writes a file in the project, replacing its whole content.

Usage:
- An existing file is overwritten; a missing file is created. The parent directory must already exist: this tool does not create directories.
- The content you give becomes the entire file. For a change to part of a file, use `edit_file` instead, and read an existing file before you replace it so that nothing in it is lost.
- Prefer editing existing files to creating new ones. Never create documentation files (*.md) or README files unless the user asks for them.
- Do not put emojis in files unless the user asks for them.)TXT";

// The text quotes the tool's error messages and argument names so that the model can recover from
// a failed match. Renaming oldString, newString or replaceAll means changing the schema in
// DefsWithConfig and this text together.
const char* const editFilePrompt = R"TXT(Replaces exact text in a file of the project.

Usage:
- Read the file with `read_file` first, so that `oldString` is copied from its current content. `read_file` returns the lines without numbers or prefixes; keep the exact indentation (tabs or spaces) of the lines you copy.
- `oldString` must match the file's text exactly, white space and line ends included, and `newString` replaces it. The call fails with "oldString not found in content" when the text is not in the file.
- When `oldString` occurs more than once the call fails with a "Found multiple matches" message and changes nothing: add surrounding lines to `oldString` so that it is unique, or set `replaceAll` to true to change every occurrence (for example to rename a variable across the file).
- An empty `oldString` only works on an empty file, where `newString` becomes the whole content; use `write_file` to replace a whole file.
- Prefer editing existing files to creating new ones. Do not add emojis unless the user asks for them.)TXT";

// The default it mentions agrees with the schema, where path is not required, and with
// ListDirCallLine, which shows "." for a missing path.
const char* const listDirPrompt =
    "List directory entries by name. Path is absolute. Default path is current directory.";

// Spells out the supported pattern syntax, since a model used to shells would otherwise try
// braces. The explorer tool is mentioned with "if you have it" because it is not among the tools
// DefsWithConfig builds.
const char* const globPrompt =
    R"TXT(Fast file name pattern matching that works with any size of code base.

- Supports patterns such as "**/*.js" or "src/**/*.ts": "*" matches within one path element, "?" one character, "[abc]" a character class, and "**" as a whole element any number of directories (also none). Braces like "{a,b}" are not supported.
- A relative pattern is searched from the project directory; a pattern whose first element is a plain directory name searches that directory. An absolute pattern matches one directory level per element ("**" included), so prefer relative patterns for recursive searches. Directories match as well as files.
- `path` names a directory of the project to search from instead of the project directory.
- Returns the full paths of the matches, one per line, the most recently modified first; an empty result means nothing matched. Files hidden from the agent by the project's ignore rules are never listed.
- When you are doing an open-ended search that may take several rounds of globbing and grepping, use the `explorer` tool instead if you have it.
- You can call several tools in one response: it is often better to run several speculative searches at once as a batch.)TXT";

// Shared by glob and grep, so that path reads the same in both schemas.
const char* const kSearchPathDescription =
    "Optional directory to search in, inside the project (default: the project directory)";

// Explains that only line numbers come back, so the model plans a read_file call after a match.
// The raw string matters for the sample expression: in an ordinary literal each of its backslashes
// would have to be doubled.
const char* const grepPrompt =
    R"TXT(Fast content search over every file of the project, with regular expressions.

- Takes a regular expression in RE2 syntax, for example "log.*Error" or "function\s+\w+". It is matched against each line on its own (a match never spans lines). Back-references and look-around are not supported.
- `include` filters the files by name with a glob pattern such as "*.js" or "test_*.py"; it is matched against the file name only, not the directory, and braces like "*.{ts,tsx}" are not supported (search once per extension instead).
- `path` narrows the search to one directory of the project (its whole tree).
- Returns one line per file with at least one match: the file's full path, ": ", and the numbers of the matching lines, for example "/project/src/main.go: 3, 17". The matching text itself is not returned: read the lines you need with `read_file`. Files are listed most recently modified first; "no matches" means nothing matched.
- Files larger than 2 MiB, files with a line longer than 64 KiB, symbolic links and files hidden by the project's ignore rules are skipped.
- When you are doing an open-ended search that may take several rounds of globbing and grepping, use the `explorer` tool instead if you have it.)TXT";

// Several of these statements mirror RunCommand: the fresh "sh -c" for each call, the output after
// "output:" on failure and the ban on " git ". That ban is a plain search for the text, so "git
// status && git diff" is refused as well, although it starts with git: the second git has a blank
// on both sides. Change the test there and the Git section here together.
const char* const runCommandDescription =
    R"TXT(Runs a shell command and returns everything it printed (standard output and standard error together).

How it runs:
- Every call starts a new `sh -c` with your command: nothing carries over between calls, neither the working directory nor variables. The command starts in the directory in which the program was started, normally the project directory; use absolute paths, or `cd <dir> && <command>` within one call.
- There is no time-out: a command that does not end keeps the agent waiting until the user cancels it. Never start servers, watchers or interactive programs (editors, pagers, prompts); the command's standard input is empty.
- The whole output is returned, however long, so keep it small: pipe long output through `head` or `tail`, or use quiet flags.
- When the command fails (non-zero exit status, or cancelled), the result starts with "error: ", names the exit status and shows the output after "output:".

Before you run a command:
- Before creating files or directories, check with `list_dir` that the parent directory exists and is the right one.
- Quote paths that contain spaces with double quotes, for example cd "/Users/name/My Documents".

Do not use this tool to read, write, edit or search files: use the dedicated tools instead.
- Search file names with `glob`, not find or ls.
- Search file contents with `grep`, not grep or rg.
- Read files with `read_file`, not cat, head or tail.
- Edit files with `edit_file`, not sed or awk.
- Write files with `write_file`, not echo or cat with redirection.
- Talk to the user in your answer, not with echo.

Several commands:
- Independent commands: make several calls in the same response; they run in parallel.
- Commands that depend on each other: chain them with "&&" in one call, so that a failing step stops the rest. Use ";" only when later commands must run even if earlier ones fail.

Git:
- A command that contains " git " (git after a blank) is refused, so git must be the very first word of the command: run "git status", not "cd repo && git status". Use the dedicated git tools for staging and committing when you have them.
- Never change the git configuration, never push unless the user asks for it, and never use interactive flags such as -i (git rebase -i, git add -i): they need input that cannot be given.
- To commit, only when the user asks for it: look at "git status", "git diff" and "git log -5 --oneline" (as parallel calls) to see the changes and the style of earlier messages; write a short message (one or two sentences) about why the change was made rather than what it is; do not commit files that hold secrets (.env, credentials); stage the files and commit; run "git status" afterwards to check that it worked. Do not create an empty commit when there is nothing to commit.)TXT";

// Tells the model that the answer is free text, so numbered options are only a convention within
// the question: the schema has a single string and no list of choices.
const char* const askQuestionPrompt = R"TXT(Asks the user a question and waits for the answer.

Use it to:
1. Gather the user's preferences or requirements.
2. Clarify instructions that are ambiguous.
3. Get a decision on an implementation choice while you work.
4. Offer the user a choice of directions.

- The user sees the question and answers with free text; the answer comes back exactly as typed (it may be empty). The call returns "cancelled" when the user cancels instead of answering.
- Ask one clear, self-contained question per call. When you offer choices, list them in the question as short numbered options and say which one you recommend (put it first and add "(Recommended)" after it); the user may also answer with something else.
- Do not ask what you can find out yourself by reading the project.)TXT";

// RunChecks puts the kind's failure text at the head of a failed result and each command's name
// before its output, so the wording quoted here has to stay in step with both.
const char* const linterPrompt =
    R"TXT(Runs the linters configured for this project to check code quality: linting, formatting, style violations and potential bugs.

- Takes no arguments. Each configured command runs in turn and its output is returned, headed by the command's name.
- Exit code 0 means no issues. When one or more commands exit with a non-zero code the result starts with "error: Linter Error" and shows every command's output.
- Check the results and fix the issues before committing.)TXT";

// The limit counts for each command, and a failure does not stop the rest, so by this text three
// commands may take up to 900 seconds. RunChecks sets no limit of its own: it only sees the error
// its runner returns.
const char* const testsPrompt =
    R"TXT(Runs all tests configured for this project (frameworks such as go test, pytest, jest or npm test).

- Takes no arguments. Each configured command runs in turn, for at most 300 seconds each, and its output is returned, headed by the command's name.
- Exit code 0 means all tests pass. When one or more commands exit with a non-zero code (or run out of time) the result starts with "error: tests failed" and shows every command's output.
- Check that all tests pass before committing.)TXT";

JSONSchemaProp Prop(std::string type, std::string description) {
  return {std::move(type), std::move(description)};
}

// Leaving out announce gives the definition an empty Announce, as for ask_question. The effect has
// no default, so every tool added here must state what it does to the project.
ToolDef Def(ToolEffect effect, std::string name, std::string description, JSONSchema parameters,
            ToolExecute execute, ToolAnnounce announce = {}) {
  ToolDef def(effect,
              {.Name = std::move(name),
               .Description = std::move(description),
               .Parameters = std::move(parameters)},
              std::move(execute));
  def.Announce = std::move(announce);
  return def;
}

// Planning changes nothing: it gets the tools that read or ask, and the shell, whose commands the
// plan-mode rules keep to reading and whose permission still applies. Writing files and the
// configured checks (which build and write) stay out.
bool ForPlanning(ToolEffect effect) {
  // Lists what is let in, so a new effect stays out of planning until it is added here. As it
  // stands, kWritesFiles and kRunsFixedCommands are refused.
  return effect == ToolEffect::kReadOnly || effect == ToolEffect::kAsksUser ||
         effect == ToolEffect::kRunsCommands;
}

}  // namespace

// Only path is required. An offset of 0 means the same as none, and ReadFileCallLine follows this
// by showing a line number only above 0.
ToolDef ReadFileDef() {
  return Def(ToolEffect::kReadOnly, "read_file", readFilePrompt,
             {.Required = {"path"},
              .Properties = {{"path", Prop("string", "Absolute path to the file")},
                             {"offset", Prop("integer",
                                             "Optional. 1-based line number to start "
                                             "reading from; omit or 0 = from the start "
                                             "of the file")}}},
             RunReadFile, ReadFileCallLine);
}

// Has an effect of its own, kAsksUser, which keeps it in PlanDefs but out of ReadOnlyDefs. It
// passes no announce function.
ToolDef AskQuestionDef() {
  return Def(ToolEffect::kAsksUser, "ask_question", askQuestionPrompt,
             {.Required = {"question"},
              .Properties = {{"question", Prop("string", "The question to ask the user")}}},
             RunAskQuestion);
}

// Returns eight tools in a fixed order, then run_linter and run_tests if their keys are enabled,
// so at most ten. The other builders filter this list and keep its order. The policy may be null:
// run_command then gets no Judge and its commands run without a sandbox.
std::vector<ToolDef> DefsWithConfig(const settings::Tools& checks,
                                    std::shared_ptr<CommandPolicy> policy) {
  std::vector<ToolDef> defs;
  defs.push_back(ReadFileDef());
  // Both arguments are required, but the call line is made from the path alone, so the content
  // does not show up in it.
  defs.push_back(Def(ToolEffect::kWritesFiles, "write_file", writeFilePrompt,
                     {.Required = {"path", "content"},
                      .Properties = {{"path", Prop("string", "Path to the file")},
                                     {"content", Prop("string", "Content to write")}}},
                     RunWriteFile, WriteFileCallLine));
  // replaceAll is described but not required: a call without it is valid and asks for the single,
  // unique replacement that the prompt describes.
  defs.push_back(
      Def(ToolEffect::kWritesFiles, "edit_file", editFilePrompt,
          {.Required = {"path", "oldString", "newString"},
           .Properties = {{"path", Prop("string", "Path to the file to edit")},
                          {"oldString", Prop("string", "Exact string to replace")},
                          {"newString", Prop("string", "New string to replace with")},
                          {"replaceAll",
                           Prop("boolean", "Replace all occurrences of oldString in the file")}}},
          RunEditFile, EditFileCallLine));
  // No Required list, so a call with no arguments at all fits the schema.
  defs.push_back(
      Def(ToolEffect::kReadOnly, "list_dir", listDirPrompt,
          {.Properties = {{"path", Prop("string", "Directory path (default: current directory)")}}},
          RunListDir, ListDirCallLine));
  defs.push_back(
      Def(ToolEffect::kReadOnly, "glob", globPrompt,
          {.Required = {"pattern"},
           .Properties = {{"pattern",
                           Prop("string", "Glob pattern like \"**/*.js\" or \"src/**/*.ts\"")},
                          {"path", Prop("string", kSearchPathDescription)}}},
          RunGlob, GlobCallLine));
  // include and path are both optional and combine: pattern foo, include *.go and path src give
  // the call line "Grepping for foo in *.go under src".
  defs.push_back(Def(
      ToolEffect::kReadOnly, "grep", grepPrompt,
      {.Required = {"pattern"},
       .Properties = {{"pattern", Prop("string", "Regular expression to search in file contents")},
                      {"include", Prop("string",
                                       "Optional glob to restrict files (e.g. \"*.go\", "
                                       "\"*.js\")")},
                      {"path", Prop("string", kSearchPathDescription)}}},
      RunGrep, GrepCallLine));
  defs.push_back(Def(
      ToolEffect::kRunsCommands, "run_command", runCommandDescription,
      {.Required = {"command"},
       .Properties = {{"command", Prop("string", "Shell command to run")}}},
      [policy](const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
               OutputChannel& out) { return RunCommand(ctx, args, out, policy.get()); },
      CommandCallLine));
  if (policy) {
    // defs.back() is run_command only as long as this block directly follows its push_back; a tool
    // added in between would get the judge instead.
    defs.back().Judge = [policy](const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                                 Permission base) {
      auto [command, ok] = GetString(args, "command");
      return policy->Judge(*ctx, command, base);
    };
  }
  defs.push_back(AskQuestionDef());
  // The checks' commands are bound now: the settings do not change during a run.
  using CheckBody = ToolResult (*)(const settings::Tools&, const std::shared_ptr<Context>&,
                                   const nlohmann::json&, OutputChannel&, const CommandPolicy*);
  // The helper itself captures by reference and is used only inside this function. The lambdas it
  // returns outlive the call, so they copy the settings, the policy and the body.
  auto check_def = [&](std::string name, const char* prompt, CheckBody body,
                       const CheckKind& kind) {
    return Def(
        ToolEffect::kRunsFixedCommands, std::move(name), prompt, {},
        [checks, policy, body](const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                               OutputChannel& out) {
          return body(checks, ctx, args, out, policy.get());
        },
        [&kind](const nlohmann::json&) { return CheckCallLine(kind); });
  };
  // A check that is not enabled is left out altogether, so the model never sees a tool that could
  // only answer that it is off.
  if (checks.IsEnabled("linter")) {
    defs.push_back(check_def("run_linter", linterPrompt, Linter, LinterKind()));
  }
  if (checks.IsEnabled("tests")) {
    defs.push_back(check_def("run_tests", testsPrompt, RunTests, TestsKind()));
  }
  return defs;
}

// The names choose but do not order: the result keeps the order of DefsWithConfig. A name that
// matches no tool is ignored, a repeated one has no further effect, and an empty list gives no
// tools. Naming run_linter helps only if the settings enable the linter.
std::vector<ToolDef> OnlyDefs(const std::vector<std::string>& enableToolNames,
                              const settings::Tools& checks,
                              std::shared_ptr<CommandPolicy> policy) {
  std::vector<ToolDef> defs = DefsWithConfig(checks, std::move(policy));
  std::erase_if(defs, [&](const ToolDef& d) {
    return std::find(enableToolNames.begin(), enableToolNames.end(), d.Function.Name) ==
           enableToolNames.end();
  });
  return defs;
}

// Here the names take tools away, the reverse of OnlyDefs. With nothing disabled the result is
// read_file, list_dir, glob, grep, run_command and ask_question; disabling "glob" leaves the other
// five.
std::vector<ToolDef> PlanDefs(const std::vector<std::string>& disableToolNames,
                              std::shared_ptr<CommandPolicy> policy) {
  std::set<std::string> disabled(disableToolNames.begin(), disableToolNames.end());
  std::vector<ToolDef> defs =
      DefsWithConfig({}, std::move(policy));  // the configured checks are never planning's
  std::erase_if(defs, [&](const ToolDef& d) {
    // Either reason is enough to drop a tool, so leaving write_file out of the disabled names does
    // not bring it into planning.
    return !ForPlanning(d.Effect) || disabled.contains(d.Function.Name);
  });
  return defs;
}

// Leaves read_file, list_dir, glob and grep. It takes no policy because run_command, the one tool
// here that would be judged by it, is erased with the rest.
std::vector<ToolDef> ReadOnlyDefs() {
  std::vector<ToolDef> defs = DefsWithConfig({});  // the configured checks do not only read
  std::erase_if(defs, [](const ToolDef& d) { return d.Effect != ToolEffect::kReadOnly; });
  return defs;
}

}  // namespace mivo::tools
