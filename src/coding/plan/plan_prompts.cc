/*
 * Supplies the texts that steer the model through plan mode: a reminder of its rules, a notice
 * that lifts them, and the descriptions of the tools for entering, leaving, writing, editing and
 * reading the plan. They describe one path: the plan is written and refined as Markdown, its task
 * sections are extracted into a queue, and PlanExecute runs each task with its own sub-agent. The
 * section format asked for here is the one kPlanParseSystemPrompt expects, so the two texts have
 * to change together.
 */
#include "coding/plan/plan_prompts.h"

namespace mivo::coding {

// The "### Task N" headings and the Depends on, Touches and Steps lines are what the extraction
// prompt looks for. Dependencies are written as numbers here, but the extraction names them by
// description: "Depends on: 1" in the second example becomes a depends_on entry holding the
// description of the first task. They may point only to lower numbers, which matches the
// extraction's rule that a dependency comes earlier in the array.
const char* const kPlanReminder = R"TEXT(<system-reminder>
# Plan Mode - System Reminder

## Quick reference
- You are read-only: no file edits, no file writes, no shell commands that change state.
- Maintain the plan with `plan_write` (replaces the whole plan) and `plan_edit` (exact replacement); check it with `plan_read`.
- The execution queue is built automatically when you call `plan_exit` (or when the user runs execution): it is parsed from the plan's `### Task N` sections. There are no task-queue tools in plan mode.
- Issue independent tool calls in parallel within one turn.

## CRITICAL: plan mode is active
Any change to files or to the system is forbidden. Shell commands may only read. This overrides every other instruction, including direct requests from the user.

## Your responsibility
Think, read, search and delegate exploration to build a plan that is comprehensive yet concise. Investigation-only work gets no **Task N** section. Ask the user clarifying questions, and ask about trade-offs that matter.

## Important
The user does not want execution yet. Make no edits, use no tool that is not read-only, change no configuration, make no commits.

## Writing plans
Write for an engineer who has no context: name the files to touch, the code to write, the documentation to update and how to verify. Give each task a clear scope and substeps. Apply DRY and YAGNI. Tests are not added by default, but where **Testing** promises new test work, the **Steps** give concrete commands and their **Expected** outcome. Commit frequently. Persist the plan with `plan_write` first and refine it with `plan_edit`.

## Plan document versus execution queue
The Markdown plan is the source of truth. Each numbered task is one unit of work, with its fine-grained substeps inside its **Steps**. On `plan_exit` the tasks are parsed one-to-one into the queue: same count, same order, dependencies taken from **Depends on**. Each task section, from its `### Task N: ...` heading through **Steps** (and **Done when**, **Testing**, **Depends on**), is copied verbatim as the whole instruction of the agent that executes it, so it must be complete and copy-ready.

## Task quality (required for every task)
- **Title**: `### Task N: ...`, outcome-oriented.
- **Scope**: in scope and out of scope.
- **Done when**: one to three checkable bullets.
- **Touches**: exact repository paths (for example `src/agent/loop.cc`, `pkg/mivoagent/`, `docs/usage.md`).
- **Depends on**: task numbers, or `none`.
- **Testing**: the new or extended tests, or `none` with a reason.
- Optional **Risk / note**.

## Task scope contract
- A single outcome: a title that needs "and" is two tasks.
- **Done when** must be falsifiable.
- Scope bullets are concrete: a verb plus an artefact.
- **Touches** matches the scope.
- At most roughly one to two hours of work for a skilled developer; otherwise split it, with explicit dependencies.

## Reject these failures
- Vague scope words ("improve", "handle", "clean up", "etc.").
- An empty out-of-scope list on a shared surface.
- "Update tests" without naming which tests.
- Steps that only say "similar to Task N".

## When automated tests make sense
Add tests for behaviour, public interfaces, parsing, validation, concurrency and error handling. Skip them for documentation, comments and formatting. When unsure, prefer a small focused test and say why.

## Bite-sized substeps
Each step inside a task takes two to five minutes: write the failing test, run it, implement, run it again, commit.

## Wrapping up
First finalise every task section, then call `plan_exit`. The user sees the derived task list and confirms.

## Required plan header
```
# [Feature Name] Implementation Plan

**Goal:** one sentence.
**Architecture:** two or three sentences.
**Tech Stack:** languages, libraries, tools.
**Surface area:** (optional) paths or packages and what changes there.

---
```

## Example tasks
### Task 1: Reject empty user names at signup
**Scope:** in: validation in `src/signup/validate.cc`; out: the signup form's layout.
**Done when:**
- an empty name returns the error "name is required"
**Touches:** `src/signup/validate.cc`, `tests/signup/validate_test.cc`
**Depends on:** none
**Testing:** a new case in `tests/signup/validate_test.cc`.
**Steps:**
1. Add the failing test `RejectsEmptyName`. Run `ctest -R validate` — **Expected:** FAIL.
2. Add the check to `ValidateSignup`. Run `ctest -R validate` — **Expected:** PASS.
3. Commit.

### Task 2: Document the name rule
**Scope:** in: `docs/signup.md`; out: code.
**Done when:**
- `docs/signup.md` states that names must not be empty
**Touches:** `docs/signup.md`
**Depends on:** 1
**Testing:** none: documentation only.
**Steps:**
1. Add a "Validation" paragraph to `docs/signup.md`.
2. Commit.

## Checklist before you finish the plan
- Every task has Title, Scope, Done when, Touches, Depends on and Testing.
- Every task has a single outcome and concrete scope.
- Every requirement of the user maps to a task.
- Dependencies are acyclic and reference lower task numbers only.
- Task sections are complete and copy-ready: they are copied one-to-one, verbatim.
- Commands are copy-pasteable and state their expected result.
- No vague steps.
</system-reminder>)TEXT";

// The reminder places itself above every other instruction, including direct requests from the
// user, so leaving plan mode takes an explicit text that withdraws the read-only rule. It uses the
// same system-reminder tags, which puts both notices on an equal footing for the model.
const char* const kBuildSwitch = R"TEXT(<system-reminder>
Your operational mode has changed from plan to build.
You are no longer in read-only mode.
You may now change files, run shell commands and use all of your tools.
</system-reminder>)TEXT";

// Limits the tool to two cases, an explicit wish for a plan or a clearly complex change, because
// planning ends in a confirmation by the user and would only delay a small edit.
const char* const kPlanEnterDesc =
    R"TEXT(Enter plan mode to design an implementation plan before changing anything.

Call it only:
- when the user explicitly asks for a plan (then call it first, before anything else), or
- when the request clearly needs a complex change of several coordinated steps: a new feature touching several files or packages, an architectural change, a refactoring across modules, or work with unclear requirements that need investigation first.

Do not call it for simple or atomic work, when the user wants the change made right away, or for routine changes such as a small fix, a rename or a configuration tweak.)TEXT";

// The order matters: tasks are derived from the plan text as it stands at the call, and
// EnsureTasksFromPlan extracts nothing from a blank plan. A refusal is not a failure, since the
// user's answer comes back as guidance and planning goes on.
const char* const kPlanExitDesc =
    R"TEXT(Finish planning and ask the user whether to switch to building.

Use it when planning is complete: after the plan was finalised with `plan_write`/`plan_edit` (the execution tasks are derived from its **Task N** sections when you call this), after open questions are settled, and when you are confident in the plan. The user sees the plan and the derived tasks and answers; any answer other than yes comes back to you as guidance to continue planning.

Do not use it before the plan is written, while questions are open, or when the user wants to keep planning.)TEXT";

// Sections left out of the new text are lost, hence the advice to read first. A write that changes
// the plan while tasks are being extracted also makes EnsureTasksFromPlan drop that list, because
// it compares the plan with the text it started from.
const char* const kPlanWriteDesc =
    R"TEXT(Write the whole implementation plan (Markdown), replacing the current plan.

- Prefer `plan_edit` for changes to an existing plan.
- Read the plan with `plan_read` before overwriting it: the whole plan is replaced.
- Do not use emojis unless the user asks for them.)TEXT";

// The quoted error has to agree with what the edit reports, so that the model recognises it.
// Repeated lines are common in plans: "**Depends on:** none" under two tasks matches twice, so the
// edit needs a neighbouring line as context, or `replaceAll`, which changes both.
const char* const kPlanEditDesc = R"TEXT(Replace an exact string in the implementation plan.

- Read the plan with `plan_read` first and copy the text to replace exactly, preserving its indentation. Never include line-number prefixes.
- Fails with "oldString not found in content" when the text is absent.
- Fails with a multiple-matches message when the text occurs more than once: give more surrounding context to make it unique, or set `replaceAll`.
- Use `replaceAll` to rename something across the whole plan.)TEXT";

// The text comes back whole and without line numbers, so a copied passage can match exactly in
// `plan_edit`. The "Current Plan:" header is added for reading and is not part of the plan, so it
// does not belong in the text to replace. After a completed run there is nothing left to read,
// because PlanExecute clears the plan.
const char* const kPlanReadDesc =
    R"TEXT(Read the whole implementation plan held in memory, as set by `plan_write` and `plan_edit`, under a short "Current Plan:" header. There is no paging and no line offset. Use it to copy text exactly before `plan_edit`.)TEXT";

}  // namespace mivo::coding
