// How a question looks in the transcript. A permission question shows what the call will do: a
// file change as its path and a coloured diff (folded when long), a command whole with the
// directory it runs in, any other call's arguments as indented JSON, and then the keys that answer
// it. Once answered, a permission question shrinks to one line ("✓ allowed edit_file src/a.cc
// (+3 −1)"); any other question stays with its answer. Pure functions of the event.
#pragma once

#include <string>

#include "core/output.h"

namespace mivo::tui {

// The body of a question entry (its heading aside), wrapped at `width` cells; model text in it is
// escaped so that it cannot drive the terminal.
std::string FormatQuestionBody(const OutputEvent& question, int width);

// The one line an answered permission question becomes.
std::string ApprovalSummary(const ToolApproval& approval, const std::string& reply);

}  // namespace mivo::tui
