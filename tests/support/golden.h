// Golden files: expected output of a test kept as a file under tests/<package>/testdata/, so that
// a change of what a screen or a renderer shows is reviewed as a diff of that file.
//
// Each golden file "<name>.golden" holds the exact bytes, escape sequences included; beside it
// "<name>.golden.txt" holds the same text with the escape sequences removed, for reading. Run the
// tests with MIVO_UPDATE_GOLDEN=1 in the environment to write both files from what the tests
// produce instead of comparing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mivo::testing {

// Success when `actual` equals tests/<package>/testdata/<name>.golden and the review copy beside
// it is current; otherwise a failure naming the first differing line. Writes both files instead
// when MIVO_UPDATE_GOLDEN=1.
::testing::AssertionResult MatchesGolden(std::string_view package, std::string_view name,
                                         std::string_view actual);

// `s` without its terminal escape sequences (CSI, OSC and two-byte ESC sequences).
std::string StripEscapes(std::string_view s);

}  // namespace mivo::testing

#define EXPECT_GOLDEN(package, name, actual) \
  EXPECT_TRUE(::mivo::testing::MatchesGolden(package, name, actual))
