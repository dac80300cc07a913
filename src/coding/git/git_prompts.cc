/*
 * Holds the prompt texts that tell the model how to use the git tools and how to word a commit
 * subject. They describe behaviour implemented elsewhere, so a change to the tools has to be
 * carried over here by hand. Including the header is required: its extern declarations give these
 * constants external linkage, which a const at namespace scope otherwise lacks.
 */
#include "coding/git/git_prompts.h"

namespace mivo::coding {

// The rule on entries starting with '-' mirrors ValidateGitAddPaths. The raw string ends at the
// first closing parenthesis followed by a double quote, so the text must not contain that pair.
const char* const kGitAddDesc =
    R"(Stage explicit file or directory paths for the next commit, like `git add -- <paths>`.

Parameters:
- `paths` (required): a non-empty array of strings. Each entry is one concrete path, relative to the repository root or absolute. The paths are handed to git after a `--` separator, so none of them can act as a flag.

Rules:
- git flags are rejected: any entry starting with `-` (such as `-A`, `-u` or `--cached`) fails and nothing is staged.
- Shell globs are NOT expanded. Expand them yourself first (for example with the `glob` tool) and pass the concrete paths.
- Use `.` only when you really mean everything under the current directory.

When to use:
- After editing files, to stage exactly the paths you changed, or a focused subset of them.

When NOT to use:
- To inspect status: use `run_command` with `git status`.
- To unstage or discard changes: not supported here; use `run_command`.
- To commit: use `git_commit` (or the user's `/commit`, or `run_command` with `git commit`).

Returns git's output. On failure git's output is returned so you can correct the paths and try again.)";

// The numbered steps follow the order in CommitStagedInteractive.
const char* const kGitCommitDesc =
    R"(Create a git commit from the currently staged changes only. Takes no parameters.

Behaves like the user's `/commit` command:
1. Reads the staged diff (`git diff --cached`); if nothing is staged it says so and commits nothing.
2. Generates a one-line commit subject from the diff with the coordinator's model (conventional-commit style such as `feat:` or `fix:` when it fits). You cannot supply the message.
3. Shows the subject and the staged files and asks the user to confirm before running `git commit -m`, when the user interface can ask. A declined confirmation commits nothing.

When to use:
- After `git_add` has staged the changes that belong in the commit.

When NOT to use:
- To stage files: use `git_add`.
- To see status or diffs: use `run_command` with git.
- To push: use `/push` or `run_command` with `git push`.

Returns git's output or a short summary; failures include git's error output.)";

// The 72 repeats commitSubjectMaxRunes; change both together. The reply need not obey:
// SanitizeCommitSubject takes one line, strips outer quotes and cuts the length itself.
const char* const kCommitSubjectPrompt =
    "You are a git commit message assistant. Given the staged diff, reply with exactly one "
    "line: a concise commit subject in the imperative mood (for example \"Add retry to the "
    "HTTP client\"), at most 72 characters. Use a conventional-commits prefix such as \"feat:\", "
    "\"fix:\", \"refactor:\", \"docs:\", \"test:\" or \"chore:\" when it fits the change. Output "
    "only the subject line: no quotes, no markdown, no code fences, no explanation and no body.";

}  // namespace mivo::coding
