// Settings as the program builds them in a trusted start directory whose config.yaml holds `yaml`
// (no file when it is empty), with no user file and an otherwise empty environment.
#pragma once

#include <string>

#include "settings/load.h"
#include "support/temp_dir.h"

namespace mivo::testing {

// A trust_project for Load that trusts every project: for what a trusted project's file gives.
inline bool TrustEveryProject(const settings::Paths&, const settings::ProjectEntries&) {
  return true;
}

inline settings::Settings SettingsWithProjectFile(const std::string& yaml) {
  TempDir dir;
  if (!yaml.empty()) dir.Write("config.yaml", yaml);
  return settings::Load({.env = {{"HOME", dir.Join("home")}},
                         .start_dir = dir.path(),
                         .trust_project = TrustEveryProject})
      .settings;
}

}  // namespace mivo::testing
