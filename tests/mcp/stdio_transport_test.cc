// The stdio transport's hold on the processes of a server: none of them outlives this program.
#include "mcp/stdio_transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures.h"
#include "support/temp_dir.h"

namespace mivo::mcp {
namespace {

using testing::TempDir;

// Whether `pid` is a process that still runs (a zombie has ended).
bool IsRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

pid_t PidIn(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

// A server that ignores the end of its input and leaves a process in a session of its own; the
// process playing this program is killed with SIGKILL, so nothing of it gets to clean up.
TEST(StdioTransportTest, ServerProcessesEndWhenMivoIsKilled) {
  TempDir dir;
  std::string server_pid = dir.Join("server"), escaped_pid = dir.Join("escaped");
  std::string script = "setsid sh -c 'echo $$ > " + escaped_pid + ".new; mv " + escaped_pid +
                       ".new " + escaped_pid + "; exec sleep 600' & echo $$ > " + server_pid +
                       ".new; mv " + server_pid + ".new " + server_pid + "; exec sleep 600";
  pid_t mivo = ::fork();
  ASSERT_GE(mivo, 0);
  if (mivo == 0) {
    StdioTransport transport("orphaned", {"sh", {"-c", script}, {}, ""});
    Error err = transport.Start(CancelCtx(), {[](Json) {}, [](Error) {}});
    if (err) ::_exit(1);
    while (true) ::pause();
  }
  auto both_written = [&] {
    return std::filesystem::exists(server_pid) && std::filesystem::exists(escaped_pid);
  };
  bool gave_up = false;  // the transport could not start the server
  Eventually([&] {
    gave_up = ::waitpid(mivo, nullptr, WNOHANG) == mivo;
    return gave_up || both_written();
  });
  if (!gave_up) {
    ::kill(mivo, SIGKILL);
    ::waitpid(mivo, nullptr, 0);
  }
  ASSERT_TRUE(both_written()) << "the server did not start";
  pid_t server = PidIn(dir.Read("server")), escaped = PidIn(dir.Read("escaped"));

  EXPECT_TRUE(Eventually([&] { return !IsRunning(server) && !IsRunning(escaped); }))
      << "server running: " << IsRunning(server)
      << ", escaped process running: " << IsRunning(escaped);
  for (pid_t pid : {server, escaped}) {
    if (IsRunning(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace mivo::mcp
