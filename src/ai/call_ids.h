// Tool-call ids for the conversation sent to an OpenAI-compatible server. The conversation keeps
// no ids, so each request numbers the calls anew, counting every call of the conversation in
// order: the ids are unique across it (gateways in front of some models refuse repeated ones)
// and exactly nine letters and digits (what Mistral-family servers demand), and a conversation
// gets the same ids in every request. Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace mivo::ai {

// The id of the `n`-th call of a conversation, from 0: "call00000", "call00001", ...,
// "call0000a", ... (the number in base 36).
std::string CallId(size_t n);

}  // namespace mivo::ai
