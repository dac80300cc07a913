#include "settings/positive_int.h"

#include <gtest/gtest.h>

namespace mivo::settings {
namespace {

TEST(ParsePositiveIntTest, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"1", 1},
      {" 8192\n", 8192},
      {"+7", 7},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"", std::nullopt},
      {"12k", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePositiveInt(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace mivo::settings
