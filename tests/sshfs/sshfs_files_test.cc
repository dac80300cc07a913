// Every file operation of SSHFS against a real OpenSSH server.
#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "core/fs.h"
#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

using FileOpsTest = SshServerTest;

TEST_F(FileOpsTest, WriteThenReadRoundTripsSmallEmptyAndLargeBinaryFiles) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::mt19937 rng(7);
  // The fixed seed gives the same bytes in every run. At 3 MiB plus 123, which is 3145851 bytes,
  // the content needs several requests and does not end on a round size, and random bytes include
  // NULs and line ends that a text conversion would damage.
  std::string large(3 * 1024 * 1024 + 123, '\0');
  for (char& c : large) c = static_cast<char>(rng());
  struct Case {
    std::string name;
    std::string data;
  };
  for (const Case& c :
       {Case{"small.txt", "hello\nworld\n"}, Case{"empty", ""}, Case{"large.bin", large}}) {
    std::string path = work_.Join(c.name);
    // An Error is true when it holds a failure, so ASSERT_FALSE on WriteFile means success, while
    // a result such as that of ReadFile is true on success.
    ASSERT_FALSE(fs->WriteFile(path, c.data, 0640)) << c.name;
    EXPECT_EQ(work_.Read(c.name), c.data) << c.name;
    auto back = fs->ReadFile(path);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.data) << c.name;
  }
}

}  // namespace
}  // namespace mivo::sshfs::testing

namespace mivo::sshfs::testing {
namespace {

mode_t LocalMode(const std::string& path) {
  // Zeroed first, so a failed stat gives mode 0, which matches none of the modes expected here.
  // The mask 07777 drops the file type and keeps the set-id and sticky bits beside the
  // permissions.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(FileOpsTest, WriteFileAppliesPermissionsOnlyWhenCreating) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  // At 36 bytes this is longer than the 17 that replace it, so a write without truncation would
  // leave a tail.
  std::string script = work_.Write("run.sh", "#!/bin/sh\necho a long first version\n");
  ::chmod(script.c_str(), 0755);
  std::string key = work_.Write("id_key", "secret");
  ::chmod(key.c_str(), 0600);

  ASSERT_FALSE(fs->WriteFile(script, "#!/bin/sh\necho b\n", 0644));
  ASSERT_FALSE(fs->WriteFile(key, "secret2", 0644));
  ASSERT_FALSE(fs->WriteFile(work_.Join("new.txt"), "n", 0640));

  EXPECT_EQ(LocalMode(script), 0755u) << "an edit must keep the execute bit";
  EXPECT_EQ(work_.Read("run.sh"), "#!/bin/sh\necho b\n") << "the old, longer content is truncated";
  EXPECT_EQ(LocalMode(key), 0600u);
  EXPECT_EQ(LocalMode(work_.Join("new.txt")), 0640u);
}

TEST_F(FileOpsTest, MissingFilesGiveNotExistErrorsNamingThePath) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  // The parent is missing as well; with an existing parent the WriteFile below would create the
  // file and succeed.
  std::string missing = work_.Join("nope/missing.txt");
  auto read = fs->ReadFile(missing);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrNotExist)) << read.error().Text();
  EXPECT_NE(read.error().Text().find(missing), std::string::npos);
  auto open = fs->Open(missing);
  ASSERT_FALSE(open);
  EXPECT_TRUE(Is(open.error(), ErrNotExist));
  auto stat = fs->Stat(missing);
  ASSERT_FALSE(stat);
  EXPECT_TRUE(Is(stat.error(), ErrNotExist));
  auto lstat = fs->Lstat(missing);
  ASSERT_FALSE(lstat);
  EXPECT_TRUE(Is(lstat.error(), ErrNotExist));
  auto dir = fs->ReadDir(missing);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(Is(dir.error(), ErrNotExist));
  EXPECT_TRUE(Is(fs->WriteFile(missing, "x", 0644), ErrNotExist));
  EXPECT_FALSE(fs->RealPath(missing));
}

TEST_F(FileOpsTest, ReadingADirectoryIsAnError) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  auto read = fs->ReadFile(work_.path());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Text().find("directory"), std::string::npos) << read.error().Text();
  EXPECT_TRUE(fs->WriteFile(work_.path(), "x", 0644));
}

TEST_F(FileOpsTest, OpenStreamsTheFileInPieces) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::string content(200000, 'x');
  // Every seventh byte gets a letter by its position: offset 7 gives h, offset 28 gives c. The
  // pattern repeats after 182 bytes and not after 1000, so two neighbouring pieces read in the
  // wrong order would show.
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
  std::string path = work_.Write("stream.txt", content);
  auto stream = fs->Open(path);
  ASSERT_TRUE(stream) << stream.error().Text();
  std::string got;
  char buf[1000];
  while (true) {
    auto n = (*stream)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, content);
  EXPECT_FALSE((*stream)->Close());
  EXPECT_FALSE((*stream)->Close()) << "a second close does nothing";
  EXPECT_FALSE((*stream)->Read(buf, sizeof buf)) << "reading a closed stream fails";
}

TEST_F(FileOpsTest, ReadDirListsSortedEntriesWithTheirTypes) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  work_.Write("b.txt", "b");
  work_.Write("a.txt", "a");
  work_.Write("sub/c.txt", "c");
  std::filesystem::create_symlink("sub", work_.Join("link"));
  auto entries = fs->ReadDir(work_.path());
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 4u);
  struct Want {
    std::string name;
    bool is_dir;
    uint32_t type;
  };
  // The link points to a directory, yet its is_dir is false: an entry describes the link itself
  // and not its target.
  std::vector<Want> want = {{"a.txt", false, kModeRegular},
                            {"b.txt", false, kModeRegular},
                            {"link", false, kModeSymlink},
                            {"sub", true, kModeDir}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*entries)[i].name, want[i].name);
    EXPECT_EQ((*entries)[i].is_dir, want[i].is_dir) << want[i].name;
    EXPECT_EQ((*entries)[i].type, want[i].type) << want[i].name;
  }
}

TEST_F(FileOpsTest, StatFollowsLinksLstatDoesNotRealPathResolvesThem) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::string file = work_.Write("dir/f.txt", "12345");
  ::chmod(file.c_str(), 0604);
  std::filesystem::create_symlink("dir/f.txt", work_.Join("l"));
  auto st = fs->Stat(work_.Join("l"));
  ASSERT_TRUE(st) << st.error().Text();
  // The name comes from the path asked for, while size and mode come from the target.
  EXPECT_EQ(st->name, "l");
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->mode, kModeRegular | 0604);
  EXPECT_FALSE(st->is_dir);
  struct stat local {};
  ::stat(file.c_str(), &local);
  // SFTP as OpenSSH speaks it carries times in whole seconds, so the nanoseconds of the local time
  // are left out.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(st->mod_time), local.st_mtim.tv_sec);

  auto lst = fs->Lstat(work_.Join("l"));
  ASSERT_TRUE(lst);
  EXPECT_EQ(lst->mode & kModeTypeMask, kModeSymlink);

  auto dir = fs->Stat(work_.Join("dir"));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_dir);

  auto real = fs->RealPath(work_.Join("l"));
  ASSERT_TRUE(real) << real.error().Text();
  // This holds as long as the path of work_ has no link in it, since RealPath would resolve that
  // too.
  EXPECT_EQ(*real, file);
}

TEST_F(FileOpsTest, WalkDirVisitsDepthFirstInOrderAndNeverFollowsLinks) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  work_.Write("t/a/x.txt", "x");
  work_.Write("t/b.txt", "b");
  work_.Write("t/skip/hidden.txt", "h");
  // The link leads from t/a back to t, so a walk that followed it would go round in circles.
  std::filesystem::create_symlink("..", work_.Join("t/a/up"));
  std::string root = work_.Join("t");
  std::vector<std::string> seen;
  Error err = fs->WalkDir(root, [&](const std::string& path, const DirEntry* e, const Error& err) {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_NE(e, nullptr);
    std::string rel = path == root ? "." : path.substr(root.size() + 1);
    // A directory is marked with / and a link with @, so one string shows the path and the type,
    // and the list shows the order of the visits. The root has no relative path to cut out and is
    // written as a dot.
    seen.push_back(rel + (e->is_dir ? "/" : "") + (e->type == kModeSymlink ? "@" : ""));
    return rel == "skip" ? SkipDir : Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"./", "a/", "a/up@", "a/x.txt", "b.txt", "skip/"}));
}

TEST_F(FileOpsTest, WalkDirStopsOnSkipAllAndReportsAMissingRoot) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  work_.Write("t/a.txt", "a");
  work_.Write("t/b.txt", "b");
  int calls = 0;
  EXPECT_FALSE(fs->WalkDir(work_.Join("t"), [&](const std::string&, const DirEntry*, const Error&) {
    // The first call is for the root and the second for a.txt, so SkipAll ends the walk before
    // b.txt.
    return ++calls == 2 ? SkipAll : Error();
  }));
  EXPECT_EQ(calls, 2);

  // A missing root still reaches the callback, with a null entry and the error, and what the
  // callback returns becomes the result of WalkDir.
  Error stop = Error::New("stop");
  Error got = fs->WalkDir(work_.Join("missing"),
                          [&](const std::string& path, const DirEntry* e, const Error& err) {
                            EXPECT_EQ(e, nullptr);
                            EXPECT_TRUE(Is(err, ErrNotExist));
                            return stop;
                          });
  EXPECT_TRUE(Is(got, stop));
}

TEST_F(FileOpsTest, WalkDirFollowsALinkedRoot) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  work_.Write("real/f.txt", "f");
  std::filesystem::create_symlink("real", work_.Join("proj"));
  std::vector<std::string> seen;
  EXPECT_FALSE(
      fs->WalkDir(work_.Join("proj"), [&](const std::string& path, const DirEntry*, const Error&) {
        seen.push_back(path);
        return Error();
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{work_.Join("proj"), work_.Join("proj/f.txt")}));
}

TEST_F(FileOpsTest, GlobMatchesRemotePathsInLexicalOrder) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  work_.Write("d1/x.go", "");
  work_.Write("d2/x.go", "");
  work_.Write("d2/y.txt", "");
  work_.Write("top.go", "");
  // The pattern needs a directory starting with d, which top.go lacks, and y.txt fails on the
  // suffix. No match at all is a success with an empty list, while an unclosed bracket is an
  // error.
  auto matches = fs->Glob(work_.Join("d*/*.go"));
  ASSERT_TRUE(matches) << matches.error().Text();
  EXPECT_EQ(*matches, (std::vector<std::string>{work_.Join("d1/x.go"), work_.Join("d2/x.go")}));
  auto none = fs->Glob(work_.Join("*.none"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = fs->Glob(work_.Join("[a"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrBadPattern));
}

TEST_F(FileOpsTest, PathRulesAreTextual) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  struct RelCase {
    std::string base, target, want;
  };
  // The result comes from the text alone, so none of these paths has to exist. From /a/b/c to
  // /a/x/y the common part is /a, so two steps up and then x/y give ../../x/y.
  for (const RelCase& c : std::vector<RelCase>{{"/", "/a/b", "a/b"},
                                               {"/a", "/", ".."},
                                               {"/a/b/c", "/a/x/y", "../../x/y"},
                                               {".", "a/./b", "a/b"},
                                               {"/p", "/p", "."}}) {
    auto rel = fs->Rel(c.base, c.target);
    ASSERT_TRUE(rel) << c.base << " " << c.target;
    EXPECT_EQ(*rel, c.want) << c.base << " " << c.target;
  }
  EXPECT_FALSE(fs->Rel("a", "/b")) << "a relative base and an absolute target have no relation";
  EXPECT_EQ(fs->ToSlash("a\\b\\c"), "a/b/c");
  EXPECT_FALSE(fs->IsAbs(""));
  EXPECT_TRUE(fs->IsAbs("/x"));
  EXPECT_EQ(fs->Join({"/base", "a/../b"}), "/base/b");
  EXPECT_EQ(fs->Clean(""), ".");
  EXPECT_EQ(fs->Dir("a/b"), "a");
  EXPECT_EQ(fs->Base("/a/b/"), "b");
}

}  // namespace
}  // namespace mivo::sshfs::testing

namespace mivo::sshfs::testing {
namespace {

// Names in `dir` that are temporary files of a write in progress.
std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    // The mark may stand anywhere in the name. The listing is not recursive, so the caller must
    // pass the directory that holds the file.
    if (name.find(".mivo-") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST_F(FileOpsTest, AWriteCutOffByADroppedConnectionLeavesTheOldFile) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::string path = work_.Write("config.yaml", "old: true\n");
  ::chmod(path.c_str(), 0640);
  // 64 MiB, or 67108864 bytes, so that the write is still under way when its first MiB has been
  // seen on the host.
  std::string big(64 << 20, 'n');
  Error written;
  // The thread writes to written, which must not be read before the join. If an assertion ends the
  // test early, the jthread joins in its destructor, before written, path and big go away, since
  // it was declared after them.
  std::jthread writer([&] { written = fs->WriteFile(path, big, 0644); });
  // Once a part of the new content is on the host, the server falls silent, then dies.
  bool partial = false;
  for (int i = 0; i < 20000 && !partial; ++i) {
    for (const std::string& name : TemporaryFiles(work_.path())) {
      std::error_code ec;
      partial = partial || std::filesystem::file_size(work_.Join(name), ec) > (1 << 20);
    }
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(partial) << "the write never reached the host";
  server_->DropSessions();
  writer.join();
  ASSERT_TRUE(written);
  EXPECT_TRUE(Is(written, ErrConnectionLost)) << written.Text();
  EXPECT_NE(written.Text().find(path), std::string::npos) << written.Text();
  EXPECT_EQ(work_.Read("config.yaml"), "old: true\n");
  EXPECT_EQ(LocalMode(path), 0640u);
}

TEST_F(FileOpsTest, AWriteKeepsModeOwnerAndLinksAndLeavesNoTemporaryFile) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  // Called for its effect too: it creates the user that getpwnam looks up next.
  auto password = SshServer::TestUserPassword();
  ASSERT_TRUE(password);
  // getpwnam returns a pointer to storage that a later call may overwrite, so another lookup must
  // not come before the last use of user.
  struct passwd* user = ::getpwnam(SshServer::kTestUser);
  ASSERT_NE(user, nullptr);
  std::string target = work_.Write("real/script.sh", "#!/bin/sh\necho one\n");
  ASSERT_EQ(::chmod(target.c_str(), 04751), 0);
  ASSERT_EQ(::chown(target.c_str(), user->pw_uid, user->pw_gid), 0);
  ASSERT_EQ(::chmod(target.c_str(), 04751), 0);  // chown cleared the set-id bit
  std::string link = work_.Join("script.sh");
  ASSERT_EQ(::symlink("real/script.sh", link.c_str()), 0);

  ASSERT_FALSE(fs->WriteFile(link, "#!/bin/sh\necho two\n", 0600));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  // The server writes as root, so a replacement file would belong to root if the owner were not
  // put back.
  EXPECT_EQ(st.st_uid, user->pw_uid);
  EXPECT_EQ(st.st_gid, user->pw_gid);
  EXPECT_EQ(work_.Read("real/script.sh"), "#!/bin/sh\necho two\n");
  EXPECT_THAT(TemporaryFiles(work_.path()), ::testing::IsEmpty());
  EXPECT_THAT(TemporaryFiles(work_.Join("real")), ::testing::IsEmpty());
}

}  // namespace
}  // namespace mivo::sshfs::testing
