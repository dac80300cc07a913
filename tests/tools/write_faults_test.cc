// Faults injected at every write of the file tools: a full disk or an I/O error at any write leaves
// the old content or the complete new one, never a torn file, and the model is told what failed.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/local_os.h"
#include "support/faulty_fs.h"
#include "tools/tool_fixture.h"

namespace mivo::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOld = "alpha\nbeta\ngamma\n";

struct ToolCase {
  const char* name;
  Body body;
  nlohmann::json args;
  std::string want;  // the file's content after a successful call
};

std::vector<ToolCase> ToolCases() {
  return {
      {"write_file", RunWriteFile, {{"path", "f.txt"}, {"content", "one\ntwo\n"}}, "one\ntwo\n"},
      {"edit_file",
       RunEditFile,
       {{"path", "f.txt"}, {"oldString", "beta"}, {"newString", "BETA"}},
       "alpha\nBETA\ngamma\n"},
  };
}

struct Fault {
  const char* name;
  int errno_value;
};
constexpr Fault kFaults[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}};

class WriteFaultsTest : public ToolTest {
 protected:
  void SetUp() override { ctx->SetFS(faulty); }
  std::shared_ptr<mivo::testing::FaultyFS> faulty = std::make_shared<mivo::testing::FaultyFS>();
};

TEST_F(WriteFaultsTest, EveryWriteFailingKeepsOldContentAndTellsTheModel) {
  for (const ToolCase& c : ToolCases()) {
    project.Write("f.txt", kOld);
    int before = faulty->Writes();
    ToolResult clean = Call(c.body, c.args);
    ASSERT_EQ(clean.text, "ok") << c.name;
    ASSERT_EQ(project.Read("f.txt"), c.want) << c.name;
    int writes = faulty->Writes() - before;
    ASSERT_GT(writes, 0) << c.name;

    for (int n = 1; n <= writes; ++n) {
      for (const Fault& f : kFaults) {
        SCOPED_TRACE(::testing::Message() << c.name << " write " << n << " " << f.name);
        project.Write("f.txt", kOld);
        Error fault = PathError("write", project.Join("f.txt"), f.errno_value);
        faulty->FailNthWrite(n, fault);
        ToolResult r = Call(c.body, c.args);
        EXPECT_FALSE(r.err) << r.err.Text();
        EXPECT_THAT(r.text, StartsWith("error: "));
        EXPECT_THAT(r.text, HasSubstr(fault.Text()));
        std::string now = project.Read("f.txt");
        EXPECT_TRUE(now == kOld || now == c.want) << now;
        faulty->FailNthWrite(0, {});
      }
    }
  }
}

// The kernel's own failure in the middle of writing the data (here the file-size limit, which
// fails write(2) part-way as a full disk does) must not tear the file either.
TEST_F(WriteFaultsTest, KernelWriteFailurePartWayKeepsOldContent) {
  ctx->SetFS(NewLocalOS());
  std::string big(1 << 16, 'x');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (const ToolCase& c : ToolCases()) {
    SCOPED_TRACE(c.name);
    project.Write("f.txt", std::string(kOld) + big);
    nlohmann::json args = c.args;
    for (const char* grown : {"content", "newString"}) {
      if (args.contains(grown)) args[grown] = big + big;
    }
    struct rlimit limit = saved;
    limit.rlim_cur = big.size() + 1000;  // the old file fits, the new one does not
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    ToolResult r = Call(c.body, args);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_THAT(r.text, StartsWith("error: "));
    EXPECT_THAT(r.text, HasSubstr("f.txt: file too large"));
    EXPECT_EQ(project.Read("f.txt"), std::string(kOld) + big);
  }
  ::signal(SIGXFSZ, old_handler);
}

}  // namespace
}  // namespace mivo::tools
