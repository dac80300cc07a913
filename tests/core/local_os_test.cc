#include "core/local_os.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/huge_output.h"
#include "support/pipes.h"
#include "support/temp_dir.h"

namespace mivo {
namespace {

using testing::AwaitWriter;
using testing::TempDir;

// Used both as the user and as the group that the unprivileged child process switches to.
constexpr uid_t kNobody = 65534;

// GoogleTest builds a new fixture object for each test, so no test sees files of another.
class LocalOSTest : public ::testing::Test {
 protected:
  TempDir dir;
  LocalOS fs;
};

// The file operations, on a LocalOS as it stands and on one confined to the test directory, as a
// project's is.
class LocalOSFileTest : public ::testing::TestWithParam<bool> {
 protected:
  LocalOS Make() const { return GetParam() ? LocalOS(dir.path()) : LocalOS(); }
  TempDir dir;
  LocalOS fs = Make();
};

INSTANTIATE_TEST_SUITE_P(Roots, LocalOSFileTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Confined" : "Unconfined");
});

TEST_P(LocalOSFileTest, ReadWriteStat) {
  std::string path = dir.Join("f.txt");
  ASSERT_FALSE(fs.WriteFile(path, "hello", 0644));
  EXPECT_EQ(fs.ReadFile(path).value(), "hello");
  auto info = fs.Stat(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "f.txt");
  EXPECT_EQ(info->size, 5);
  EXPECT_FALSE(info->is_dir);
  // Rewriting keeps the file's mode, whatever perm says.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_FALSE(fs.WriteFile(path, "bye", 0600));
  EXPECT_EQ(fs.Stat(path)->mode & 0777, 0755u);
  EXPECT_EQ(fs.ReadFile(path).value(), "bye");
  // No temporary files are left behind.
  EXPECT_EQ(fs.ReadDir(dir.path())->size(), 1u);
}

TEST_P(LocalOSFileTest, WriteThroughSymlinkReplacesTheTarget) {
  std::string target = dir.Write("real.txt", "old");
  std::filesystem::create_symlink(target, dir.Join("link.txt"));
  ASSERT_FALSE(fs.WriteFile(dir.Join("link.txt"), "new", 0644));
  EXPECT_EQ(dir.Read("real.txt"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join("link.txt")));
}

// Runs `fn` in a child process as the unprivileged user nobody and returns what it returned.
std::string RunAsNobody(const std::function<std::string()>& fn) {
  int fds[2];
  // The child cannot return a string across the process boundary, so it sends the text through
  // this pipe.
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The groups go first and the user last: once the process is no longer root, it may not change
    // its groups any more.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(3);
    }
    // The child leaves through _exit on every path from here, so it neither runs the test
    // program's exit handlers nor goes on into the remaining tests.
    std::string text = fn();
    bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now, or the pipe would never report its end.
  // Reading comes before waitpid, so a child with more text than the pipe holds does not block
  // while the parent waits for it.
  std::string text = testing::ReadToEnd(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 3 means that the switch of user failed, and 4 that the text was not written in full.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

// Sets the owner, a group of the same number and the mode, then returns the path so that a call
// can be wrapped around the creation of the file.
std::string Chowned(const std::string& path, uid_t uid, mode_t mode) {
  EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST_P(LocalOSFileTest, WritesOfAnUnprivilegedUserHonourTheFilesystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  // The test directory stays root's, so nobody cannot create files in it.
  Chowned(dir.path(), 0, 0755);
  std::filesystem::create_directory(dir.Join("open"));
  Chowned(dir.Join("open"), kNobody, 0755);
  std::string read_only = Chowned(dir.Write("open/ro.txt", "old"), kNobody, 0444);
  std::string in_locked_dir = Chowned(dir.Write("mine.txt", "old"), kNobody, 0644);
  std::string linked = Chowned(dir.Write("open/a.txt", "old"), kNobody, 0644);
  std::filesystem::create_hard_link(linked, dir.Join("open/b.txt"));
  std::string roots = Chowned(dir.Write("open/roots.txt", "old"), 0, 0666);

  std::string errors = RunAsNobody([&] {
    LocalOS fs = Make();
    std::string text;
    for (const std::string& path : {read_only, in_locked_dir, linked, roots}) {
      text += fs.WriteFile(path, "new", 0644).Text() + "\n";
    }
    return text;
  });

  // Refused as `echo new > ro.txt` is refused, and the others written.
  EXPECT_EQ(errors, "open " + read_only + ": permission denied\n\n\n\n");
  EXPECT_EQ(dir.Read("open/ro.txt"), "old");
  EXPECT_EQ(dir.Read("mine.txt"), "new");
  EXPECT_EQ(dir.Read("open/b.txt"), "new");
  EXPECT_EQ(dir.Read("open/roots.txt"), "new");
  struct stat st {};
  ASSERT_EQ(::stat(roots.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the owner changed";
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat(linked.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u) << "the link was split";
  ASSERT_EQ(::stat(read_only.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // Nothing left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "mine.txt", "open", "ro.txt",
                                             "roots.txt"}));
}

TEST_P(LocalOSFileTest, WriteThroughADanglingLinkCreatesItsTarget) {
  std::filesystem::create_directory(dir.Join("sub"));
  std::filesystem::create_symlink("sub/new.txt", dir.Join("link"));
  std::filesystem::create_symlink("link", dir.Join("chain"));
  ASSERT_FALSE(fs.WriteFile(dir.Join("chain"), "new", 0644));
  EXPECT_EQ(dir.Read("sub/new.txt"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join("link")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join("chain")));
}

TEST_P(LocalOSFileTest, MissingFilesAreNotExist) {
  auto data = fs.ReadFile(dir.Join("nope"));
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(Is(data.error(), ErrNotExist));
  EXPECT_NE(data.error().Text().find("no such file or directory"), std::string::npos);
  EXPECT_TRUE(Is(fs.Stat(dir.Join("nope")).error(), ErrNotExist));
  EXPECT_TRUE(fs.WriteFile(dir.Join("no/such/dir/f"), "x", 0644));
  EXPECT_TRUE(fs.WriteFile(dir.path(), "x", 0644));  // a directory is not a file
}

TEST_F(LocalOSTest, ReadDirSortedWithTypes) {
  dir.Write("b.txt", "");
  dir.Write("a/x.txt", "");
  dir.Write("c", "");
  auto entries = fs.ReadDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[1].name, "b.txt");
  EXPECT_FALSE((*entries)[1].is_dir);
  EXPECT_EQ((*entries)[2].name, "c");
}

TEST_F(LocalOSTest, WalkDirLexicalWithSkipAndStop) {
  dir.Write("a/1", "");
  dir.Write("a/2", "");
  dir.Write("b/skipped", "");
  dir.Write("c", "");
  dir.Write("d/never", "");
  std::vector<std::string> seen;
  Error err = fs.WalkDir(
      dir.path(), [&](const std::string& path, const DirEntry* e, const Error& walk_err) -> Error {
        if (walk_err) return walk_err;
        // The root becomes "." and other paths lose the root and one slash, so that "<dir>/a/1" is
        // recorded as "a/1".
        std::string rel = path == dir.path() ? "." : path.substr(dir.path().size() + 1);
        seen.push_back(rel);
        // SkipDir keeps the walk out of b, so b/skipped is not seen. SkipAll at c then ends it
        // before d. Neither value comes out of WalkDir as an error.
        if (rel == "b") return SkipDir;
        if (rel == "c") return SkipAll;
        return {};
      });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/1", "a/2", "b", "c"}));
}

TEST_F(LocalOSTest, WalkDirReportsAMissingRoot) {
  bool called = false;
  Error err = fs.WalkDir(dir.Join("missing"),
                         [&](const std::string&, const DirEntry* e, const Error& walk_err) {
                           called = true;
                           // A root that cannot be read has no entry to hand over, so a callback
                           // must look at the error before it uses the pointer.
                           EXPECT_EQ(e, nullptr);
                           return walk_err;
                         });
  EXPECT_TRUE(called);
  EXPECT_TRUE(Is(err, ErrNotExist));
}

TEST_F(LocalOSTest, Glob) {
  dir.Write("src/a.cc", "");
  dir.Write("src/b.cc", "");
  dir.Write("src/.hidden.cc", "");
  dir.Write("lib/c.cc", "");
  dir.Write("lib/d.h", "");
  // Unlike in a shell, the star also matches a leading dot, so .hidden.cc is found; it sorts
  // before a.cc because a dot comes before the letters.
  auto got = fs.Glob(dir.Join("*/*.cc"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{dir.Join("lib/c.cc"), dir.Join("src/.hidden.cc"),
                                            dir.Join("src/a.cc"), dir.Join("src/b.cc")}));
  EXPECT_EQ(fs.Glob(dir.Join("src/a.cc")).value(), std::vector<std::string>{dir.Join("src/a.cc")});
  // A pattern without matches gives an empty list and no error, while a malformed one such as "["
  // is an error.
  EXPECT_TRUE(fs.Glob(dir.Join("none/*.x")).value().empty());
  EXPECT_TRUE(Is(fs.Glob(dir.Join("[")).error(), ErrBadPattern));
}

TEST_F(LocalOSTest, RunInterleavesOutputAndNamesTheExitStatus) {
  RunResult r = fs.Run(CancelCtx(), "sh", {"-c", "echo out; echo err >&2; echo again; exit 3"});
  EXPECT_EQ(r.output, "out\nerr\nagain\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "exit status 3");
}

TEST_F(LocalOSTest, RunPassesArgumentsWithoutAShell) {
  // printf repeats its format for each argument, so every argument comes back followed by a bar.
  // The space, the dollar sign and the quotes arrive unchanged because no shell reads them.
  RunResult r = fs.Run(CancelCtx(), "printf", {"%s|", "a b", "$HOME", "'q'"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "a b|$HOME|'q'|");
}

TEST_F(LocalOSTest, RunChildHasNoTerminalAndEmptyStdin) {
  // With an open standard input, cat would wait for data and the later commands would not run.
  RunResult r = fs.Run(CancelCtx(), "sh", {"-c", "cat; tty; echo done"});
  EXPECT_NE(r.output.find("not a tty"), std::string::npos);
  EXPECT_NE(r.output.find("done"), std::string::npos);
}

TEST_F(LocalOSTest, RunMissingProgram) {
  RunResult r = fs.Run(CancelCtx(), "mivo-no-such-program", {});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("executable file not found"), std::string::npos);
}

TEST_F(LocalOSTest, RunKeepsTheHeadAndTheTailOfHugeOutput) {
  RunResult r = fs.Run(CancelCtx(), "sh", {"-c", mivo::testing::kHugeOutputCommand});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, mivo::testing::HugeOutputKept());
}

TEST_F(LocalOSTest, RunReportsADeathBySignal) {
  // The shell sends the signal to itself, as $$ is its own process id, and the error then names
  // the signal instead of an exit status.
  RunResult r = fs.Run(CancelCtx(), "sh", {"-c", "echo before; kill -TERM $$"});
  EXPECT_EQ(r.output, "before\n");
  EXPECT_EQ(r.err.Text(), "signal: terminated");
}

// Signal 0 delivers nothing and only asks whether the process exists. A process that has died but
// has not been reaped still counts as existing.
bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether the process a command wrote the pid of is still there; it is killed if so, so a failing
// test leaves nothing running.
bool StillAlive(const std::string& pid_text) {
  pid_t pid = std::stoi(pid_text);
  bool alive = ProcessAlive(pid);
  if (alive) ::kill(pid, SIGKILL);
  return alive;
}

TEST_F(LocalOSTest, CancelKillsTheWholeProcessTree) {
  CancelCtx ctx = CancelCtx().WithCancel();
  std::string pidfile = dir.Join("pid");
  std::string ready = dir.Join("ready");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  std::jthread canceller([&] {
    // The tree is complete and "started" written once the shell has closed the pipe.
    AwaitWriter(ready);
    ctx.Cancel();
  });
  RunResult r = fs.Run(
      ctx, "sh",
      {"-c", "sleep 300 & echo $! > " + pidfile + "; echo started; echo > " + ready + "; wait"});
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_EQ(r.output, "started\n");
  // Every process of the command has been killed and reaped by the time Run returns.
  EXPECT_FALSE(StillAlive(dir.Read("pid")));
}

TEST_F(LocalOSTest, DescendantsThatEscapedTheCommandEndWithIt) {
  std::string pidfile = dir.Join("pid");
  struct Case {
    std::string name, script;
  } cases[] = {
      // The shell waits until the process has its own session, then exits.
      {"own session", "setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 321' & until [ -s " +
                          pidfile + " ]; do sleep 0.01; done"},
      {"double fork into an own session",
       "setsid sh -c 'sleep 322 & echo $! > " + pidfile + "' & wait"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(pidfile);
    RunResult r = fs.Run(CancelCtx(), "sh", {"-c", c.script});
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
    EXPECT_FALSE(StillAlive(dir.Read("pid"))) << c.name;
  }

  // And when the command is cancelled.
  std::string ready = dir.Join("ready");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  CancelCtx ctx = CancelCtx().WithCancel();
  std::jthread canceller([&] {
    AwaitWriter(ready);
    ctx.Cancel();
  });
  RunResult r = fs.Run(ctx, "sh",
                       {"-c", "setsid sh -c 'sleep 323 & echo $! > " + pidfile +
                                  "' & wait; echo > " + ready + "; sleep 300"});
  canceller.join();
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_FALSE(StillAlive(dir.Read("pid"))) << "after a cancellation";
}

TEST_F(LocalOSTest, DeadlineEndsARun) {
  RunResult r = fs.Run(CancelCtx().WithTimeout(std::chrono::milliseconds(50)), "sleep", {"300"});
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
}

TEST_F(LocalOSTest, BackgroundLeftoversDoNotHoldTheRunOpen) {
  // The shell exits at once; its background child still holds the output pipe.
  RunResult r = fs.Run(CancelCtx(), "sh", {"-c", "sleep 300 & echo quick"});
  EXPECT_FALSE(r.err);
  // Run has to return without waiting 300 seconds for the pipe to be closed, and still deliver
  // what was written before the shell exited.
  EXPECT_EQ(r.output, "quick\n");
}

}  // namespace
}  // namespace mivo
