// config.yaml is loaded once per process, so a test case with a configuration of its own runs its
// check in a fresh child process started in a temporary directory that holds it.
#pragma once

#include <functional>
#include <string>

namespace mivo::testing {

// Runs `check` in a new process whose current directory holds `yaml` as config.yaml (no file when
// `yaml` is empty). The test fails unless `check` returns true; say why on standard error.
void InDirWithConfig(const std::string& yaml, const std::function<bool()>& check);

}  // namespace mivo::testing
