// Texts of the git tools for the model: the two tool descriptions and the commit-subject prompt.
#pragma once

namespace mivo::coding {

extern const char* const kGitAddDesc;
extern const char* const kGitCommitDesc;
extern const char* const kCommitSubjectPrompt;

}  // namespace mivo::coding
