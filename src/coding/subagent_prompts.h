// The fixed texts of the sub-agents: tool descriptions and system prompts.
#pragma once

namespace mivo::coding {

extern const char* const kAgentDescription;
extern const char* const kAgentPrompt;
extern const char* const kExplorerPromptTemplate;
extern const char* const kExplorerDescription;

}  // namespace mivo::coding
