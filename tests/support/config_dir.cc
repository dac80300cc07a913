#include "support/config_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace mivo::testing {

void InDirWithConfig(const std::string& yaml, const std::function<bool()>& check) {
  // "threadsafe" starts the test binary anew for the child, so nothing loaded before is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  if (!yaml.empty()) dir.Write("config.yaml", yaml);
  EXPECT_EXIT(
      {
        if (::chdir(dir.path().c_str()) != 0) std::exit(2);
        std::exit(check() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace mivo::testing
