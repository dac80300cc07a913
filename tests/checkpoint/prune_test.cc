/*
 * Builds stores by recording real requests and then prunes them, once by age and once by size.
 * Request() writes through a Recorder into the state directory, and Open() opens a Store on the
 * same state and project directories, so both work on the same sessions. After pruning, each test
 * loads the sessions again to see which requests are left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "checkpoint/recorder.h"
#include "checkpoint/store.h"
#include "core/context.h"
#include "core/local_os.h"
#include "core/session_context.h"
#include "support/temp_dir.h"

namespace mivo::checkpoint {
namespace {

using ::mivo::testing::TempDir;

// Sessions of one project, each with requests that write a file of a given size.
class PruneTest : public ::testing::Test {
 protected:
  // Runs a request of session `id` that writes `bytes` random-looking bytes to `file`.
  void Request(const std::string& id, const std::string& file, size_t bytes) {
    auto ctx = NewContextForSession(CancelCtx(), project_.path(), id);
    Recorder recorder({.state_dir = state_.path(), .max_bytes = int64_t{1} << 40});
    recorder.BeginRequest(ctx, "write " + file, 0);
    recorder.BeforeChange(ctx, ToolEffect::kWritesFiles, file);
    std::string data(bytes, '\0');
    // The bytes depend only on the index, so files of equal size start alike. The id appended
    // below makes them differ between sessions, while two files of one session and size are
    // identical.
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    project_.Write(file, data + id);
    ASSERT_EQ(recorder.EndRequest(ctx).Text(), "");
  }

  std::unique_ptr<Store> Open() {
    auto store = Store::Open(CancelCtx(), NewLocalOS(), state_.path(), project_.path());
    EXPECT_TRUE(store) << store.error().Text();
    return std::move(*store);
  }

  // A session that cannot be loaded counts as 0 requests, just like an empty one.
  size_t Requests(Store& store, const std::string& id) {
    auto records = store.Load(id);
    return records ? records->requests.size() : 0;
  }

  std::filesystem::path RecordsFile(Store& store, const std::string& id) {
    return std::filesystem::path(store.Dir()) / "sessions" / (id + ".json");
  }

  TempDir project_;
  TempDir state_;
};

TEST_F(PruneTest, SessionsOlderThanTheAgeGoButNeverTheCurrentOne) {
  Request("old", "a.txt", 100);
  Request("current", "b.txt", 100);
  auto store = Open();
  const auto now = std::chrono::system_clock::now();
  // Both sessions look eight days old.
  for (const char* id : {"old", "current"}) {
    // File times have their own clock, which need not share its epoch with system_clock. Eight
    // days is one more than the limit of seven passed to Prune.
    std::filesystem::last_write_time(
        RecordsFile(*store, id),
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  }
  // Prune returns an error that tests false on success. The limit of 1 TiB leaves age alone to
  // decide.
  ASSERT_FALSE(
      store->Prune(CancelCtx(), now, std::chrono::hours(24 * 7), int64_t{1} << 40, "current"));
  EXPECT_EQ(Requests(*store, "old"), 0u);
  EXPECT_FALSE(std::filesystem::exists(RecordsFile(*store, "old")));
  EXPECT_EQ(Requests(*store, "current"), 1u);
}

TEST_F(PruneTest, AStoreOverItsSizeDropsTheOldestButKeepsTheNewestCheckpoint) {
  Request("first", "a.bin", 1 << 20);
  Request("second", "b.bin", 1 << 20);
  Request("second", "c.bin", 1 << 20);
  auto store = Open();
  auto before = store->DiskUsage(CancelCtx());
  ASSERT_TRUE(before);
  // Far below what the newest checkpoint alone takes.
  ASSERT_FALSE(store->Prune(CancelCtx(), std::chrono::system_clock::now(),
                            std::chrono::hours(24 * 7), 1024, "second"));
  EXPECT_EQ(Requests(*store, "first"), 0u);
  auto left = store->Load("second");
  ASSERT_TRUE(left);
  // Being the current session saves only the newest request: the one for b.bin goes too.
  ASSERT_EQ(left->requests.size(), 1u);
  EXPECT_EQ(left->requests[0].first_line, "write c.bin");
  auto after = store->DiskUsage(CancelCtx());
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *before);
  // What is left still undoes.
  Recorder recorder({.state_dir = state_.path()});
  auto ctx = NewContextForSession(CancelCtx(), project_.path(), "second");
  // c.bin did not exist before its request, so undoing the request removes the file.
  ASSERT_TRUE(recorder.Undo(ctx, false));
  EXPECT_FALSE(std::filesystem::exists(project_.Join("c.bin")));
}

}  // namespace
}  // namespace mivo::checkpoint
