#include "sshfs/ssh_library.h"

#include <gtest/gtest.h>

#include "sshfs/auth.h"

namespace mivo::sshfs {
namespace {

// libssh is loaded by the first thing that needs it; a key parsed as the very first use of the
// library in a process must work as well as later ones.
TEST(SshLibraryTest, FirstKeyParseLoadsTheLibrary) {
  auto signer = ParsePrivateKey("not a key", "");
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().Text(), "ssh: cannot parse private key: no key found");
  EXPECT_FALSE(LoadSsh());
  EXPECT_NE(Ssh().ssh_new, nullptr);
}

}  // namespace
}  // namespace mivo::sshfs
