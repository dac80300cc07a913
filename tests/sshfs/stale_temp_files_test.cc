// The record of temporary files a lost connection left on a host: kept in this program's state
// directory, so that a later run removes them on its first connection to the host.
#include "sshfs/stale_temp_files.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/store_update_lock.h"
#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(StaleTempFilesTest, ARecordFileIsSharedAndKeepsAnyPath) {
  mivo::testing::TempDir state;
  std::string record = state.Join("mivo/ssh-temp-files");
  std::string odd = "/srv/a b\n\xff/.f.mivo-1";
  {
    StaleTempFiles first;
    first.UseFile(record);
    first.Note("h:22", odd);
    first.Note("h:22", "/srv/.g.mivo-2");
    first.Note("other:22", "/x/.y.mivo-3");
  }
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  StaleTempFiles later;
  later.UseFile(record);
  EXPECT_THAT(later.Take("h:22"), ::testing::UnorderedElementsAre(odd, "/srv/.g.mivo-2"));
  EXPECT_THAT(later.Take("h:22"), ::testing::IsEmpty());
  StaleTempFiles third;
  third.UseFile(record);
  EXPECT_THAT(third.Take("h:22"), ::testing::IsEmpty()) << "taken for good";
  EXPECT_THAT(third.Take("other:22"), ::testing::ElementsAre("/x/.y.mivo-3"));
}

TEST(StaleTempFilesTest, ASymbolicLinkAsTheRecordIsNotFollowed) {
  mivo::testing::TempDir state;
  std::string victim = state.Write("victim", "keep me\n");
  std::string record = state.Join("record");
  std::filesystem::create_symlink(victim, record);
  StaleTempFiles registry;
  registry.UseFile(record);
  registry.Note("h:22", "/t");
  EXPECT_EQ(state.Read("victim"), "keep me\n");
  EXPECT_FALSE(std::filesystem::is_symlink(record));
}

// Another run's update of the record (its lock held) is waited for, so neither loses the other's
// entries; a run that cannot get the lock in time goes on without it.
TEST(StaleTempFilesTest, ANoteWaitsForAnotherRunsUpdate) {
  mivo::testing::TempDir state;
  std::string record = state.Join("mivo/ssh-temp-files");
  StaleTempFiles registry;
  registry.UseFile(record);
  std::thread noting;
  {
    StoreUpdateLock other_run(record);
    ASSERT_TRUE(other_run.held());
    noting = std::thread([&] { registry.Note("h:22", "/srv/.a.mivo-1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(state.Read("mivo/ssh-temp-files"), Not(HasSubstr("h:22")))
        << "written while another run was updating the record";
  }
  noting.join();
  EXPECT_THAT(state.Read("mivo/ssh-temp-files"), HasSubstr("h:22"));
}

using StaleTempFilesRestartTest = SshServerTest;

// A run that lost its connection mid-write left a temporary file and noted it in the record; the
// next run's first connection to the host removes it.
TEST_F(StaleTempFilesRestartTest, TheNextRunRemovesWhatALostConnectionLeft) {
  mivo::testing::TempDir state;
  std::string record = state.Join("mivo/ssh-temp-files");
  std::string left = work_.Write(".f.txt.mivo-tmp-previous-run", "partial");
  std::string kept = work_.Write("f.txt", "content\n");
  {
    StaleTempFiles previous_run;
    previous_run.UseFile(record);
    previous_run.Note(server_->Address(), left);
  }
  // The process's registry keeps to this record until the test ends.
  struct Forget {
    ~Forget() { StaleTempFiles::Get().UseFile(""); }
  } forget;
  SSHConfig cfg = RootConfig();
  cfg.TempFilesRecord = record;
  auto fs = Connect(cfg);
  ASSERT_NE(fs, nullptr);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_THAT(state.Read("mivo/ssh-temp-files"), Not(HasSubstr(server_->Address())));
  (void)fs->Close();
}

}  // namespace
}  // namespace mivo::sshfs::testing
