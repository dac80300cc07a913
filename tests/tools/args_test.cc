/*
 * Checks how GetString, GetBool and GetInt read one value from a call's JSON arguments. A missing
 * key or a value of the wrong type gives an empty string, false or 0; GetString also reports
 * whether a string was there, which tells an empty one from none.
 */
#include "tools/args.h"

#include <gtest/gtest.h>

#include <limits>

namespace mivo::tools {
namespace {

TEST(ArgsTest, GetString) {
  auto args = nlohmann::json::parse(R"({"s": "text", "n": 3, "b": true, "z": null, "e": ""})");
  EXPECT_EQ(GetString(args, "s"), std::make_pair(std::string("text"), true));
  EXPECT_EQ(GetString(args, "e"), std::make_pair(std::string(""), true));
  for (const char* absent : {"n", "b", "z", "missing"}) {
    EXPECT_EQ(GetString(args, absent), std::make_pair(std::string(""), false)) << absent;
  }
  EXPECT_FALSE(GetString(nlohmann::json(), "s").second);  // no argument map at all
}

TEST(ArgsTest, GetBool) {
  auto args = nlohmann::json::parse(R"({"t": true, "f": false, "s": "true", "n": 1})");
  EXPECT_TRUE(GetBool(args, "t"));
  EXPECT_FALSE(GetBool(args, "f"));
  // Neither the string "true" nor the number 1 is converted to a bool.
  EXPECT_FALSE(GetBool(args, "s"));
  EXPECT_FALSE(GetBool(args, "n"));
  EXPECT_FALSE(GetBool(args, "missing"));
}

TEST(ArgsTest, GetIntCutsTowardZeroAndClamps) {
  auto args = nlohmann::json::parse(
      R"({"f": 3.0, "i": 42, "up": 2.9, "down": -2.9, "s": "3", "big": 1e300, "small": -1e300,
          "u": 18446744073709551615, "b": true})");
  // Casting 1e300 to int64_t would be undefined behaviour, hence the clamping; "u" is 2^64 - 1,
  // which fits only an unsigned 64-bit integer.
  struct Case {
    const char* key;
    int64_t want;
  } cases[] = {
      {"f", 3},
      {"i", 42},
      {"up", 2},
      {"down", -2},
      {"s", 0},
      {"big", std::numeric_limits<int64_t>::max()},
      {"small", std::numeric_limits<int64_t>::min()},
      {"u", std::numeric_limits<int64_t>::max()},
      {"b", 0},
      {"missing", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetInt(args, c.key), c.want) << c.key;
}

}  // namespace
}  // namespace mivo::tools
