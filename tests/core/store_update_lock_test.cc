// The lock that serializes updates of one of the program's own stores between runs.
#include "core/store_update_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace mivo {
namespace {

// A second holder waits a bounded time and then goes on without the lock rather than hanging on
// a run that never lets go; once released, the lock can be had again. A symbolic link planted
// under the lock file's name is not followed.
TEST(StoreUpdateLockTest, OneHolderAtATimeAndTheWaitIsBounded) {
  testing::TempDir dir;
  const std::string store = dir.Join("mivo/store.json");
  {
    StoreUpdateLock first(store);
    ASSERT_TRUE(first.held());
    StoreUpdateLock second(store);
    EXPECT_FALSE(second.held()) << "two holders at once";
  }
  EXPECT_TRUE(StoreUpdateLock(store).held()) << "not released";

  const std::string victim = dir.Write("victim", "keep");
  const std::string planted = dir.Join("planted.json");
  ASSERT_EQ(::symlink(victim.c_str(), (planted + ".lock").c_str()), 0);
  EXPECT_FALSE(StoreUpdateLock(planted).held());
  EXPECT_EQ(dir.Read("victim"), "keep");
}

}  // namespace
}  // namespace mivo
