// Settings as the program builds them in a start directory whose config.yaml holds `yaml` (no
// file when it is empty), with no user file and an otherwise empty environment.
#pragma once

#include <string>

#include "settings/load.h"
#include "support/temp_dir.h"

namespace mivo::testing {

inline settings::Settings SettingsWithProjectFile(const std::string& yaml) {
  TempDir dir;
  if (!yaml.empty()) dir.Write("config.yaml", yaml);
  return settings::Load({.env = {{"HOME", dir.Join("home")}}, .start_dir = dir.path()}).settings;
}

}  // namespace mivo::testing
