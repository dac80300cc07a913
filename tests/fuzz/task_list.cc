// A plan-extraction model's reply: the JSON array found in it and decoded into the task list.
// A list that comes back is well formed: every task described, of a known kind, depending only on
// earlier tasks.
#include <string>

#include "coding/plan/plan_parse.h"
#include "coding/plan/taskdeps.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  for (const std::string& raw : {reply, std::string()}) {
    std::string array = raw;
    if (!raw.empty()) {
      auto extracted = mivo::coding::ExtractJSONArray(raw);
      if (!extracted) continue;
      array = *extracted;
    } else {
      array = reply;  // the decoder on its own, as if the extraction had passed the text through
    }
    auto tasks = mivo::coding::ParsePlanTasksJSON(array);
    if (!tasks) continue;
    for (size_t i = 0; i < tasks->size(); ++i) {
      const auto& task = (*tasks)[i];
      FUZZ_CHECK(!task.description.empty() && !task.prompt.empty());
      FUZZ_CHECK(task.agentType == "general" || task.agentType == "explorer");
      for (int d : task.dependsOn) FUZZ_CHECK(d >= 0 && static_cast<size_t>(d) < i);
    }
    auto order = mivo::coding::TopoSortTaskIndices(*tasks);
    FUZZ_CHECK(order && order->size() == tasks->size());
  }
  return 0;
}
