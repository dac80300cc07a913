// Settings as the program would build them from a given environment, with no configuration file:
// the start directory and the home directory are an empty temporary directory.
#pragma once

#include "settings/load.h"
#include "support/temp_dir.h"

namespace mivo::testing {

inline settings::Settings SettingsFromEnv(settings::Environment env) {
  TempDir dir;
  env.try_emplace("HOME", dir.path());
  return settings::Load({.env = std::move(env), .start_dir = dir.path()}).settings;
}

template <typename Pairs>
settings::Models ModelsFromEnv(const Pairs& pairs) {
  return SettingsFromEnv(settings::Environment(pairs.begin(), pairs.end())).models;
}

}  // namespace mivo::testing
