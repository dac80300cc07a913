// The link count read from the long listing lines of OpenSSH's server, and lines that say none.
#include <gtest/gtest.h>

#include "sshfs/sftp_wire.h"

namespace mivo::sshfs::sftp {
namespace {

TEST(LinksFromLongNameTest, Cases) {
  struct Case {
    const char* line;
    uint32_t want;
  } cases[] = {
      {"-rw-r--r--    1 root     root          12 Jan  3 18:57 a.txt", 1},
      {"-rw-r-----    2 alice    www-data      12 Jan  3 18:57 b.txt", 2},
      {"drwxr-xr-x  123 root     root        4096 Jan  3 18:57 dir", 123},
      {"-rw-r--r-- 1 u g 0 Jan 1 00:00 x", 1},
      {"a.txt", 0},
      {"", 0},
      {"-rw-r--r--    x root", 0},
      {"-rw-r--r--    12x root", 0},
      {"-rw-r--r--    99999999999 root", 0},
      {"-rw-r--r--", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LinksFromLongName(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace mivo::sshfs::sftp
