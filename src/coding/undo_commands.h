// /undo and /rewind: going back to the checkpoints the workflow takes before each request's first
// change (checkpoint/recorder.h), and, for /rewind, back in the conversation.
#pragma once

#include <expected>
#include <string>

#include "coding/commands.h"

namespace mivo::coding {

// Around a piece of work that may change files (a request, a plan's execution): the checkpoint
// before its first change, and the record of what it changed. Nothing when checkpoints are off;
// a failure to record is shown on `out`.
void BeginCheckpoint(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                     const std::string& request, size_t history_len);
void EndCheckpoint(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx, OutputChannel& out);

// "/undo [force]": puts back the files of the newest request not undone yet.
std::expected<std::string, Error> UndoCommand(CommandCall& call);
// "/rewind [N [files|conversation|both] [force]]": lists the requests of the session and goes
// back to before request N; asks for what it is not given.
std::expected<std::string, Error> RewindCommand(CommandCall& call);

// The conversation as it stood before the request recorded with `history_len` and `first_line`:
// nothing when that request is no longer in it (compacted away).
std::optional<std::vector<Message>> ConversationBefore(const std::vector<Message>& history,
                                                       int64_t history_len,
                                                       const std::string& first_line);

}  // namespace mivo::coding
