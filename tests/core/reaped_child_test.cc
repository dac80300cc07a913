// ReapedChild as a long-lived child uses it: its own pipes, environment and directory. (Ending
// what a child leaves behind is tested through LocalOS::Run, which runs every command as one.)
#include "core/reaped_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace mivo {
namespace {

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  std::string ReadAll() {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(read.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }
};

TEST(ReapedChildTest, HasItsOwnPipesEnvironmentAndDirectory) {
  testing::TempDir dir;
  Pipe in, out, err;
  auto child = ReapedChild::Start(
      "sh", {"-c", "read line; echo \"$line $ONLY $HOME $(pwd)\"; echo oops >&2; exit 4"},
      {.stdin_fd = in.read.get(),
       .stdout_fd = out.write.get(),
       .stderr_fd = err.write.get(),
       .env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"},
       .dir = dir.path()});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  ASSERT_EQ(::write(in.write.get(), "hello\n", 6), 6);
  EXPECT_EQ(out.ReadAll(), "hello this  " + dir.path() + "\n");
  EXPECT_EQ(err.ReadAll(), "oops\n");
  ReapedExit exit = (*child)->Wait();
  EXPECT_TRUE(WIFEXITED(exit.status));
  EXPECT_EQ(WEXITSTATUS(exit.status), 4);
  EXPECT_FALSE(exit.stopped);
}

TEST(ReapedChildTest, StopEndsAChildThatIgnoresSigtermAfterTheGrace) {
  Pipe out;
  auto child = ReapedChild::Start(
      "sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
      {.stdout_fd = out.write.get(), .term_grace = std::chrono::milliseconds(100)});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  out.write.Reset();
  char ready[6];
  ASSERT_EQ(::read(out.read.get(), ready, sizeof ready), 6);
  (*child)->Stop();
  ReapedExit exit = (*child)->Wait();
  EXPECT_TRUE(exit.stopped);
  EXPECT_TRUE(WIFSIGNALED(exit.status) && WTERMSIG(exit.status) == SIGKILL) << exit.status;
}

TEST(ReapedChildTest, StartFailuresNameTheStepThatFailed) {
  struct Case {
    std::string program, dir, want;
  } cases[] = {
      {"mivo-no-such-program", "",
       "exec: \"mivo-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/program", "", "fork/exec /nonexistent/program: no such file or directory"},
      {"sh", "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto child = ReapedChild::Start(c.program, {}, {.dir = c.dir});
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().Text(), c.want) << c.program;
  }
}

}  // namespace
}  // namespace mivo
