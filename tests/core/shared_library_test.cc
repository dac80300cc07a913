/*
 * Opens libc through SharedLibrary and binds functions by name, both existing and made-up ones. A
 * library that cannot be opened is an error at once, whereas a name that cannot be bound leaves
 * its pointer null and is kept in Missing. A caller can therefore bind several functions and check
 * once at the end.
 */
#include "core/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace mivo {
namespace {

TEST(SharedLibraryTest, FunctionsOfAnOpenedLibraryCanBeCalled) {
  auto so = SharedLibrary::Open("libc.so.6", "libc");
  ASSERT_TRUE(so.has_value()) << so.error().Text();
  // Starts as null, so a usable pointer below can only have come from Bind.
  decltype(&::strlen) length = nullptr;
  so->Bind(length, "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_FALSE(so->Missing());
}

TEST(SharedLibraryTest, MissingLibraryOrFunctionIsAClearError) {
  auto none = SharedLibrary::Open("libmivo-no-such-library.so.1", "nothing");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("load nothing: libmivo-no-such-library.so.1"))
      << none.error().Text();

  auto so = SharedLibrary::Open("libc.so.6", "libc");
  ASSERT_TRUE(so.has_value()) << so.error().Text();
  void (*first)() = nullptr;
  void (*second)() = nullptr;
  so->Bind(first, "mivo_no_such_function");
  so->Bind(second, "mivo_nor_this_one");
  EXPECT_EQ(first, nullptr);
  ASSERT_TRUE(so->Missing());
  // The first missing function is the one named.
  EXPECT_EQ(so->Missing().Text(), "load libc: libc.so.6 has no mivo_no_such_function");
}

}  // namespace
}  // namespace mivo
