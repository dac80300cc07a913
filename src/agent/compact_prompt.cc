/*
 * Holds the request that makes a model turn a conversation into a checkpoint of fixed sections,
 * sent as the system prompt by autocompaction and as a user message when the turn budget is spent.
 */
#include "agent/compact.h"

namespace mivo::agent {

// A raw string, so line breaks and indentation here reach the model as they stand.
const char* const kCompactionSystemPrompt =
    R"PROMPT(The messages above are a conversation to summarize.
Write a structured context checkpoint summary that another model will use to continue the work.
Use exactly this format:

## Goal
[What the user is trying to accomplish; several items if there are several]

## Constraints & Preferences
- [Constraints, preferences or requirements the user mentioned, or "(none)"]

## Progress
### Done
- [x] [Completed work]
### In Progress
- [ ] [Work under way]
### Blocked
- [Issues preventing progress, if any]

## Key Decisions
- **[Decision]**: [Brief rationale]

## Next Steps
1. [Ordered list of what comes next]

## Critical Context
- [Data, examples or references needed to continue, or "(none)"]

Keep each section concise. Preserve exact file paths, function names and error messages.)PROMPT";

}  // namespace mivo::agent
