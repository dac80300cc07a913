// Spotting a model that repeats a call that fails: the same tool, the same arguments and the same
// failing result, again and again within one run. After kWarnRepeats such calls the model is told
// plainly; after kStopRepeats the run ends, since the model is not going to leave the loop.
// Not thread-safe: one per run.
#pragma once

#include <map>
#include <string>

#include "core/message.h"

namespace mivo::agent {

inline constexpr int kWarnRepeats = 3;
inline constexpr int kStopRepeats = 5;

class RepeatedFailures {
 public:
  // Records one failed call with its result; returns how many times this run that call has
  // failed with that result, this one included.
  int Record(const ToolCallFunc& call, const std::string& result);

 private:
  std::map<std::string, int> counts_;
};

// What is added to the result of a call that failed the same way kWarnRepeats times or more.
std::string RepeatedFailureReminder(int times);

}  // namespace mivo::agent
