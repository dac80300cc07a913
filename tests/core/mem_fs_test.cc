// The in-memory test filesystem must answer as the local one does, failures included, so that a
// test run on it means the same as one run on the disk.
#include "support/mem_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/local_os.h"
#include "support/temp_dir.h"

namespace mivo {
namespace {

using testing::MemFS;
using testing::TempDir;

// One line per result, with the root written as "<root>" so that the two filesystems compare.
class Transcript {
 public:
  // The root must not be empty, because the replacement in Rooted would then find a match forever.
  explicit Transcript(std::string root) : root_(std::move(root)) {}

  // The other two overloads end up here, so the root is replaced in results and in error texts
  // alike.
  void Add(const std::string& what, const std::string& result) {
    text_ += what + " -> " + Rooted(result) + "\n";
  }
  void Add(const std::string& what, const Error& err) {
    Add(what, err ? Describe(err) : std::string("ok"));
  }
  // The caller passes a function that turns a success into text; a failure is described the same
  // way for each type of result.
  template <typename T, typename Show>
  void Add(const std::string& what, const std::expected<T, Error>& got, Show show) {
    Add(what, got ? show(*got) : Describe(got.error()));
  }
  const std::string& text() const { return text_; }

 private:
  static std::string Describe(const Error& err) {
    // Pointers keep the sentinels themselves and not copies, so Is compares against the original
    // instances.
    const std::pair<const char*, const Error*> kSentinels[] = {
        {"not-exist", &ErrNotExist}, {"exist", &ErrExist}, {"permission", &ErrPermission}};
    std::string sentinels;
    for (const auto& [name, sentinel] : kSentinels) {
      // One error may match several sentinels or none, so each match adds its own tag. Two
      // filesystems with the same message but a different identity therefore give different lines.
      if (Is(err, *sentinel)) sentinels += " [" + std::string(name) + "]";
    }
    return "error: " + err.Text() + sentinels;
  }
  std::string Rooted(std::string s) const {
    // The search goes on from the place of the last replacement. An absolute root starts with a
    // slash, so it cannot match the "<root>" just put there.
    for (size_t at = s.find(root_); at != std::string::npos; at = s.find(root_, at)) {
      s.replace(at, root_.size(), "<root>");
    }
    return s;
  }

  std::string root_;
  std::string text_;
};

std::string ShowInfo(const FileInfo& info) {
  // The size of a directory depends on the filesystem, so it is printed as 0. The mode is printed
  // in octal with the file type bits, as in 100600 for a regular file with permissions 0600.
  return fmt::format("{} size={} dir={} mode={:o}", info.name, info.is_dir ? 0 : info.size,
                     info.is_dir, info.mode);
}

std::string ShowEntries(const std::vector<DirEntry>& entries) {
  std::string s;
  // Directories get a slash, so an entry with the right name but the wrong type still makes the
  // transcripts differ. The entries are not sorted here, so their order is compared too.
  for (const DirEntry& e : entries) s += e.name + (e.is_dir ? "/ " : " ");
  return s;
}

std::string ShowPaths(const std::vector<std::string>& paths) {
  std::string s;
  for (const std::string& p : paths) s += p + " ";
  return s;
}

// The same operations on a filesystem rooted at `root` holding a.txt, dir/b.txt and dir/sub/c.txt.
std::string Exercise(FS& fs, const std::string& root) {
  Transcript t(root);
  // An empty relative path stands for the root itself, without a slash at the end.
  auto at = [&](const std::string& rel) { return rel.empty() ? root : root + "/" + rel; };
  auto same = [](const std::string& s) { return s; };
  auto read = [&](const std::string& rel) { t.Add("read " + rel, fs.ReadFile(at(rel)), same); };
  auto stat = [&](const std::string& rel) {
    t.Add("stat " + rel, fs.Stat(at(rel)), ShowInfo);
    t.Add("lstat " + rel, fs.Lstat(at(rel)), ShowInfo);
  };
  auto list = [&](const std::string& rel) {
    t.Add("readdir " + rel, fs.ReadDir(at(rel)), ShowEntries);
  };
  auto real = [&](const std::string& rel) { t.Add("realpath " + rel, fs.RealPath(at(rel)), same); };
  auto stream = [&](const std::string& rel) {
    auto opened = fs.Open(at(rel));
    if (!opened) return t.Add("open " + rel, opened.error());
    std::string got;
    // The small buffer forces several reads: "alpha" arrives as "alp" and "ha", and the following
    // read returns 0 at the end of the file.
    char buf[3];
    while (true) {
      auto n = (*opened)->Read(buf, sizeof buf);
      if (!n) return t.Add("stream " + rel, n.error());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    t.Add("stream " + rel, got);
    t.Add("close " + rel, (*opened)->Close());
  };

  // Besides plain paths, the list has dot segments, missing names, a directory read as a file, a
  // file used as a directory and trailing slashes. Each goes through all five operations, mostly
  // to compare how they fail.
  for (const char* rel : {"a.txt", "dir/sub/c.txt", "dir/./sub/../b.txt", "missing", "dir",
                          "a.txt/x", "missing/x", "a.txt/", "dir/", "a.txt/.."}) {
    read(rel);
    stat(rel);
    list(rel);
    real(rel);
    stream(rel);
  }
  t.Add("write new", fs.WriteFile(at("new.txt"), "fresh", 0600));
  stat("new.txt");
  // The file was created with 0600, and the stat after this call must still show that, not the
  // 0644 passed here.
  t.Add("rewrite keeps mode", fs.WriteFile(at("new.txt"), "again", 0644));
  stat("new.txt");
  read("new.txt");
  for (const char* rel : {"dir", "missing/new.txt", "a.txt/new.txt", "dir/sub/"}) {
    t.Add(std::string("write ") + rel, fs.WriteFile(at(rel), "x", 0644));
  }
  // Listed after the refused writes, so anything they left in the root would show up.
  list("");

  std::string walked;
  Error walk_err = fs.WalkDir(root, [&](const std::string& path, const DirEntry* e, const Error&) {
    // The entry may be null when the walk reports an error, so it is tested before its type is
    // read.
    walked += path + (e != nullptr && e->is_dir ? "/ " : " ");
    return path == at("dir/sub") ? SkipDir : Error();
  });
  t.Add("walk", walked);
  t.Add("walk result", walk_err);
  // The callback returns the error it was given, so the transcript shows what the walk passes in
  // and hands back.
  t.Add("walk missing", fs.WalkDir(at("missing"), [&](const std::string&, const DirEntry* e,
                                                      const Error& err) { return err; }));
  for (const char* pattern : {"*.txt", "d*/*", "*/*/c.txt", "dir/[ab].txt", "nothing*"}) {
    t.Add(std::string("glob ") + pattern, fs.Glob(at(pattern)), ShowPaths);
  }
  return t.text();
}

TEST(MemFSTest, AnswersAsTheLocalFilesystemDoes) {
  TempDir dir;
  dir.Write("a.txt", "alpha");
  dir.Write("dir/b.txt", "bravo");
  dir.Write("dir/sub/c.txt", "charlie\n");
  for (const char* rel : {"a.txt", "dir/b.txt", "dir/sub/c.txt"}) {
    // The modes of new files depend on the umask of the process, so they are set explicitly;
    // otherwise the transcript would vary with the environment.
    ASSERT_EQ(::chmod(dir.Join(rel).c_str(), 0644), 0);
  }
  for (const char* rel : {"dir", "dir/sub"}) ASSERT_EQ(::chmod(dir.Join(rel).c_str(), 0755), 0);
  LocalOS local;
  // The answers of the real filesystem are the expected text, so nothing about its wording is
  // repeated for the in-memory one.
  std::string want = Exercise(local, dir.path());

  MemFS mem;
  mem.Write("/work/a.txt", "alpha");
  mem.Write("/work/dir/b.txt", "bravo");
  mem.Write("/work/dir/sub/c.txt", "charlie\n");
  EXPECT_EQ(Exercise(mem, "/work"), want);
  // The comparison covers the failures, not only the successes.
  for (const char* line : {"read missing -> error: open <root>/missing: no such file or directory "
                           "[not-exist]\n",
                           "read a.txt/x -> error: open <root>/a.txt/x: not a directory "
                           "[not-exist]\n",
                           "write dir -> error: open <root>/dir: is a directory\n",
                           "stat new.txt -> new.txt size=5 dir=false mode=100600\n"}) {
    EXPECT_NE(want.find(line), std::string::npos) << line;
  }
}

TEST(MemFSTest, RelativePathsStartAtTheRoot) {
  MemFS fs;
  fs.Write("notes/a.txt", "x");
  EXPECT_EQ(fs.ReadFile("/notes/a.txt").value(), "x");
  EXPECT_EQ(fs.ReadFile("notes/../notes/a.txt").value(), "x");
  EXPECT_EQ(fs.RealPath("notes").value(), "/notes");
}

TEST(MemFSTest, RenameMovesWhatADirectoryHolds) {
  MemFS fs;
  fs.Write("/p/old/a.txt", "a");
  fs.Write("/p/old/deep/b.txt", "b");
  fs.Write("/p/older.txt", "not moved");  // shares the prefix "/p/old"
  // Everything below the directory moves along, at any depth shown here, but the match has to end
  // at a slash: "/p/older.txt" begins with "/p/old" and stays.
  ASSERT_FALSE(fs.Rename("/p/old", "/p/new"));
  EXPECT_EQ(fs.ReadFile("/p/new/deep/b.txt").value(), "b");
  EXPECT_EQ(fs.ReadFile("/p/older.txt").value(), "not moved");
  EXPECT_TRUE(Is(fs.Stat("/p/old").error(), ErrNotExist));
  // A file replaces a file.
  fs.Write("/p/c.txt", "c");
  ASSERT_FALSE(fs.Rename("/p/c.txt", "/p/new/a.txt"));
  EXPECT_EQ(fs.ReadFile("/p/new/a.txt").value(), "c");
}

TEST(MemFSTest, RenameFailures) {
  MemFS fs;
  fs.Write("/p/dir/a.txt", "a");
  fs.Write("/p/full/b.txt", "b");
  fs.Write("/p/f.txt", "f");
  // Write creates the parent directories of a file, but a directory without files has to be made
  // by itself.
  ASSERT_FALSE(fs.MkdirAll("/p/empty"));
  struct Case {
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"/p/missing", "/p/x", "rename /p/missing /p/x: no such file or directory"},
      {"/p/f.txt", "/p/none/x", "rename /p/f.txt /p/none/x: no such file or directory"},
      {"/p/dir", "/p/full", "rename /p/dir /p/full: directory not empty"},
      {"/p/dir", "/p/dir/inside", "rename /p/dir /p/dir/inside: invalid argument"},
      {"/p/dir", "/p/f.txt", "rename /p/dir /p/f.txt: not a directory"},
      {"/p/f.txt", "/p/empty", "rename /p/f.txt /p/empty: is a directory"},
  };
  // A failed rename must change nothing, since the cases share one tree and the successful rename
  // at the end still needs a.txt in /p/dir.
  for (const Case& c : cases) EXPECT_EQ(fs.Rename(c.from, c.to).Text(), c.want) << c.from;
  EXPECT_TRUE(Is(fs.Rename("/p/missing", "/p/x"), ErrNotExist));
  EXPECT_FALSE(fs.Rename("/p/dir", "/p/empty"));  // an empty directory is replaced
  EXPECT_EQ(fs.ReadFile("/p/empty/a.txt").value(), "a");
}

TEST(MemFSTest, RemoveFilesAndEmptyDirectories) {
  MemFS fs;
  fs.Write("/p/dir/a.txt", "a");
  // The order matters: the directory is refused while it holds a file, goes once the file is gone,
  // and is missing at the third attempt.
  EXPECT_EQ(fs.Remove("/p/dir").Text(), "remove /p/dir: directory not empty");
  EXPECT_FALSE(fs.Remove("/p/dir/a.txt"));
  EXPECT_FALSE(fs.Remove("/p/dir"));
  Error gone = fs.Remove("/p/dir");
  EXPECT_EQ(gone.Text(), "remove /p/dir: no such file or directory");
  EXPECT_TRUE(Is(gone, ErrNotExist));
  // Removing the last entry leaves the parent in place, now empty.
  EXPECT_EQ(fs.ReadDir("/p")->size(), 0u);
}

TEST(MemFSTest, MkdirAllOverAFileFails) {
  MemFS fs;
  fs.Write("/p/f", "");
  // The message names the path that was asked for, not the file /p/f that stands in its way.
  EXPECT_EQ(fs.MkdirAll("/p/f/sub").Text(), "mkdir /p/f/sub: not a directory");
  EXPECT_FALSE(fs.MkdirAll("/p/a/b"));
  EXPECT_FALSE(fs.MkdirAll("/p/a/b"));  // already there
  EXPECT_TRUE(fs.Stat("/p/a/b")->is_dir);
}

TEST(MemFSTest, RunsNoPrograms) {
  MemFS fs;
  // Run reports the missing support in its result and gives no output, so a test that needs a
  // program fails with a clear text.
  RunResult r = fs.Run(CancelCtx(), "echo", {"hi"});
  EXPECT_EQ(r.err.Text(), "in-memory filesystem: running programs is not supported");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(fs.Kind(), FSKind::kOther);
}

}  // namespace
}  // namespace mivo
