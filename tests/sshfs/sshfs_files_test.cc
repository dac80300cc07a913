// Every file operation of SSHFS against a real OpenSSH server.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "core/fs.h"
#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

using FileOpsTest = SshServerTest;

TEST_F(FileOpsTest, WriteThenReadRoundTripsSmallEmptyAndLargeBinaryFiles) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::mt19937 rng(7);
  std::string large(3 * 1024 * 1024 + 123, '\0');
  for (char& c : large) c = static_cast<char>(rng());
  struct Case {
    std::string name;
    std::string data;
  };
  for (const Case& c :
       {Case{"small.txt", "hello\nworld\n"}, Case{"empty", ""}, Case{"large.bin", large}}) {
    std::string path = work_.Join(c.name);
    ASSERT_FALSE(fs->WriteFile(path, c.data, 0640)) << c.name;
    EXPECT_EQ(work_.Read(c.name), c.data) << c.name;
    auto back = fs->ReadFile(path);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.data) << c.name;
  }
}

}  // namespace
}  // namespace mivo::sshfs::testing
