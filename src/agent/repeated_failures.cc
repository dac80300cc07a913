/*
 * Counts repeats in an ordered map keyed on tool name, arguments and result, and words the
 * reminder for the model.
 */
#include "agent/repeated_failures.h"

#include <fmt/format.h>

namespace mivo::agent {

int RepeatedFailures::Record(const ToolCallFunc& call, const std::string& result) {
  std::string key = call.Name;
  // dump() escapes control characters, so the NUL after the arguments cannot be mistaken for part
  // of them.
  key += '\0';
  key += call.Arguments.dump();
  key += '\0';
  key += result;
  return ++counts_[key];
}

std::string RepeatedFailureReminder(int times) {
  return fmt::format(
      "\n<system-reminder>\nThis exact call has now failed {} times with this same result. "
      "Repeating it will not help: change the arguments, take another approach, or stop and "
      "tell the user what blocks you. After {} identical failures the request is ended.\n"
      "</system-reminder>",
      times, kStopRepeats);
}

}  // namespace mivo::agent
