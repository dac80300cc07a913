// What SSHFS remembers to save round trips (the listings of a walk, files read ahead of a reader
// that goes through the walk) never hides the host's content: reads after a walk return what the
// host holds, and changes made through the filesystem show at once.
#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

using ReadAheadTest = SshServerTest;

std::string ContentOf(int i) { return fmt::format("file {}\n{}", i, std::string(i * 97, 'x')); }

// The files a walk reports, in its order.
std::vector<std::string> Walk(SSHFS& fs, const std::string& root) {
  std::vector<std::string> files;
  EXPECT_FALSE(fs.WalkDir(root, [&](const std::string& path, const DirEntry* e, const Error&) {
    if (e != nullptr && !e->is_dir) files.push_back(path);
    return Error();
  }));
  return files;
}

// Reads every file through Open, two threads taking them in turn as grep does.
std::map<std::string, std::string> ReadAll(SSHFS& fs, const std::vector<std::string>& files) {
  std::mutex mu;
  std::map<std::string, std::string> contents;
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      std::string data;
      auto stream = fs.Open(files[i]);
      if (stream) {
        char buf[4096];
        while (auto n = (*stream)->Read(buf, sizeof buf)) {
          if (*n == 0) break;
          data.append(buf, *n);
        }
        (void)(*stream)->Close();
      } else {
        data = "error: " + stream.error().Text();
      }
      std::lock_guard lock(mu);
      contents[files[i]] = data;
    }
  };
  {
    std::jthread helper(work);
    work();
  }
  return contents;
}

TEST_F(ReadAheadTest, FilesReadAfterAWalkAreTheHostsEvenWhenChanged) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::map<std::string, std::string> want;
  for (int i = 0; i < 120; ++i) {
    std::string rel = fmt::format("d{}/f{:03}.txt", i % 3, i);
    want[work_.Write(rel, ContentOf(i))] = ContentOf(i);
  }
  std::vector<std::string> files = Walk(*fs, work_.path());
  ASSERT_EQ(files.size(), want.size());
  EXPECT_EQ(ReadAll(*fs, files), want);

  // Changed on the host after the walk: longer, shorter, and the same size.
  files = Walk(*fs, work_.path());
  for (int i : {5, 60, 61, 100}) {
    std::string path = work_.Join(fmt::format("d{}/f{:03}.txt", i % 3, i));
    std::string changed = i == 5    ? ContentOf(i) + "grown\n"
                          : i == 60 ? "short\n"
                          : i == 61 ? std::string(ContentOf(i).size(), 'S')
                                    : "";
    std::ofstream(path, std::ios::trunc) << changed;
    want[path] = changed;
  }
  auto got = ReadAll(*fs, files);
  for (int i : {5, 60, 100}) {
    std::string path = work_.Join(fmt::format("d{}/f{:03}.txt", i % 3, i));
    EXPECT_EQ(got[path], want[path]) << "a size change is always seen: " << path;
  }
}

// Read ahead in pieces of 64 KiB, the last asking one byte past the listed size: files of every
// size around those pieces come back whole.
TEST_F(ReadAheadTest, FilesOfEverySizeAroundThePiecesComeBackWhole) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::map<std::string, std::string> want;
  int i = 0;
  for (size_t size : {0, 1, 65535, 65536, 65537, 131072, 131073, 200000, 262144}) {
    for (int copy = 0; copy < 3; ++copy, ++i) {
      std::string content(size, static_cast<char>('a' + i % 26));
      want[work_.Write(fmt::format("f{:02}.bin", i), content)] = content;
    }
  }
  std::vector<std::string> files = Walk(*fs, work_.path());
  ASSERT_EQ(files.size(), want.size());
  EXPECT_EQ(ReadAll(*fs, files), want);
}

TEST_F(ReadAheadTest, ChangesMadeThroughTheFilesystemShowAtOnce) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  for (int i = 0; i < 10; ++i) work_.Write(fmt::format("f{}.txt", i), ContentOf(i));
  std::vector<std::string> files = Walk(*fs, work_.path());
  ASSERT_EQ(files.size(), 10u);
  // Through a command: removed, created, rewritten with the same size.
  ASSERT_FALSE(fs->Run(CancelCtx(), "rm", {work_.Join("f3.txt")}).err);
  ASSERT_FALSE(
      fs->Run(CancelCtx(), "sh",
              {"-c", "echo new > " + work_.Join("new.txt") + "; printf '%s' '" +
                         std::string(ContentOf(4).size(), 'R') + "' > " + work_.Join("f4.txt")})
          .err);
  auto removed = fs->Stat(work_.Join("f3.txt"));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(Is(removed.error(), ErrNotExist));
  EXPECT_TRUE(fs->Lstat(work_.Join("new.txt")));
  auto rewritten = fs->ReadFile(work_.Join("f4.txt"));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, std::string(ContentOf(4).size(), 'R'));

  // Through a write.
  files = Walk(*fs, work_.path());
  ASSERT_FALSE(fs->WriteFile(work_.Join("f5.txt"), std::string(ContentOf(5).size(), 'W'), 0644));
  ASSERT_FALSE(fs->WriteFile(work_.Join("made.txt"), "made\n", 0644));
  EXPECT_EQ(ReadAll(*fs, files)[work_.Join("f5.txt")], std::string(ContentOf(5).size(), 'W'));
  auto made = fs->Stat(work_.Join("made.txt"));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->size, 5);
}

}  // namespace
}  // namespace mivo::sshfs::testing
