// The fixed texts of plan mode: the reminder, the switch back to building, tool descriptions.
#pragma once

namespace mivo::coding {

extern const char* const kPlanReminder;
extern const char* const kBuildSwitch;
extern const char* const kPlanEnterDesc;
extern const char* const kPlanExitDesc;
extern const char* const kPlanWriteDesc;
extern const char* const kPlanEditDesc;
extern const char* const kPlanReadDesc;

}  // namespace mivo::coding
