/*
 * Checks the Error value: empty means success, wrapping adds text in front, and Is finds a
 * sentinel through any wrapping shown here by instance, not by comparing text.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace mivo {
namespace {

const Error kSentinel = Error::New("sentinel");
const Error kOther = Error::New("other");

TEST(ErrorTest, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "");
  // Wrapping an empty error stays empty, so a result can be wrapped without testing it first.
  EXPECT_FALSE(Wrap(none, "ctx"));
}

TEST(ErrorTest, WrapPrefixesTextAndKeepsIdentity) {
  Error wrapped = Wrap(Wrap(kSentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, kOther));
}

TEST(ErrorTest, IdentityIsByInstanceNotText) {
  Error same_text = Error::New("sentinel");
  EXPECT_FALSE(Is(same_text, kSentinel));
  EXPECT_TRUE(Is(kSentinel, kSentinel));
}

TEST(ErrorTest, ErrorfKeepsErrorArgumentsAsCauses) {
  // The sentinel is both printed and kept as a cause, which is why Is finds it although the text
  // was formatted.
  Error e = Errorf("read {}: {}", "a.txt", kSentinel);
  EXPECT_EQ(e.Text(), "read a.txt: sentinel");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(Errorf("plain {}", 3), kSentinel));
}

TEST(ErrorTest, AnErrorCanCountAsTwoSentinels) {
  Error both = Error::WithCauses("interrupted: other", {kSentinel, kOther});
  EXPECT_TRUE(Is(both, kSentinel));
  EXPECT_TRUE(Is(Wrap(both, "loop"), kOther));
}

TEST(ErrorTest, FormatsAsTextOrNil) {
  EXPECT_EQ(fmt::format("{}", kSentinel), "sentinel");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

}  // namespace
}  // namespace mivo
