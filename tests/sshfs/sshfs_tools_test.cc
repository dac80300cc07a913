// The built-in file and search tools working on a context whose filesystem is SSHFS, with the
// remote ignore file applied.
#include <gmock/gmock.h>

#include <filesystem>

#include "core/context.h"
#include "core/forwarding_fs.h"
#include "sshfs_fixture.h"
#include "support/faulty_fs.h"
#include "support/recording_output.h"
#include "tools/bodies.h"

namespace mivo::sshfs::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class RemoteToolsTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one must
    // stop itself before it connects.
    if (IsSkipped() || HasFatalFailure()) return;
    fs_ = Connect(RootConfig());
    ASSERT_NE(fs_, nullptr);
    // The context is rooted at work_.path(), so a relative "src/a.txt" in a tool call names the
    // file that work_.Join("src/a.txt") does.
    ctx_ = NewContext(CancelCtx(), work_.path());
    ctx_->SetFS(fs_);
  }
  // Expects no r.err, yet a tool's own refusal still passes: it arrives as text starting with
  // "error:", which callers must check themselves.
  std::string Call(const ToolExecute& tool, const nlohmann::json& args) {
    ToolResult r = tool(ctx_, args, out_);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.text;
  }

  std::shared_ptr<SSHFS> fs_;
  std::shared_ptr<Context> ctx_;
  mivo::testing::RecordingOutput out_;
};

TEST_F(RemoteToolsTest, FileToolsWorkOnTheRemoteFiles) {
  work_.Write("src/.keep", "");
  EXPECT_THAT(Call(tools::RunWriteFile, {{"path", "src/a.txt"}, {"content", "hello world\n"}}),
              Not(StartsWith("error:")));
  // Read from disk rather than through SSHFS, so the write must really have reached the host.
  EXPECT_EQ(work_.Read("src/a.txt"), "hello world\n");
  EXPECT_THAT(Call(tools::RunReadFile, {{"path", "src/a.txt"}}), HasSubstr("hello world"));
  std::string edited = Call(tools::RunEditFile,
                            {{"path", "src/a.txt"}, {"oldString", "world"}, {"newString", "you"}});
  EXPECT_THAT(edited, Not(StartsWith("error:")));
  EXPECT_EQ(work_.Read("src/a.txt"), "hello you\n");
  EXPECT_THAT(Call(tools::RunListDir, {{"path", "src"}}), HasSubstr("a.txt"));
  EXPECT_THAT(Call(tools::RunReadFile, {{"path", "src/missing.txt"}}), StartsWith("error:"));
}

TEST_F(RemoteToolsTest, SearchToolsWorkOnTheRemoteTree) {
  work_.Write("pkg/one.go", "package pkg\nfunc Alpha() {}\n");
  work_.Write("pkg/two.go", "package pkg\nfunc Beta() {}\n");
  work_.Write("docs/readme.md", "Alpha docs\n");
  std::string globbed = Call(tools::RunGlob, {{"pattern", "**/*.go"}});
  EXPECT_THAT(globbed, HasSubstr("one.go"));
  EXPECT_THAT(globbed, HasSubstr("two.go"));
  EXPECT_THAT(globbed, Not(HasSubstr("readme.md")));
  std::string grepped = Call(tools::RunGrep, {{"pattern", "func Alpha"}});
  EXPECT_THAT(grepped, HasSubstr("one.go"));
  EXPECT_THAT(grepped, Not(HasSubstr("two.go")));
}

// Counts the Lstat calls of files (not directories: the jail resolves those, once per directory
// and searching thread) that reach the host's filesystem.
class LstatCountingFS : public ForwardingFS {
 public:
  using ForwardingFS::ForwardingFS;
  std::expected<FileInfo, Error> Lstat(const std::string& path) override {
    // Only names ending in ".go" count, so lookups of pkg or pkg/d0 leave the counter at zero.
    if (path.ends_with(".go")) ++file_lstats;
    return ForwardingFS::Lstat(path);
  }
  // Atomic because a search may call Lstat from several threads at once.
  std::atomic<int> file_lstats = 0;
};

// grep and glob asked for the attributes of every file the walk met, which costs a round trip
// each once the listings have aged; the walk's listings carry them.
TEST_F(RemoteToolsTest, RegressionSearchesAskedForEveryListedFilesAttributes) {
  for (int i = 0; i < 40; ++i) {
    // i % 4 spreads the files over d0 to d3, ten in each; i = 13 gives pkg/d1/f13.go.
    work_.Write(fmt::format("pkg/d{}/f{:02}.go", i % 4, i), "package pkg\nfunc Alpha() {}\n");
  }
  auto counting = std::make_shared<LstatCountingFS>(fs_);
  ctx_->SetFS(counting);
  std::string grepped = Call(tools::RunGrep, {{"pattern", "func Alpha"}});
  std::string globbed = Call(tools::RunGlob, {{"pattern", "**/*.go"}});
  // Forty result lines joined without a trailing newline hold 39 line breaks. This shows that both
  // searches reached every file, so a count of zero lookups cannot come from a walk that found
  // nothing.
  EXPECT_EQ(std::count(grepped.begin(), grepped.end(), '\n'), 39) << grepped;
  EXPECT_EQ(std::count(globbed.begin(), globbed.end(), '\n'), 39) << globbed;
  EXPECT_EQ(counting->file_lstats.load(), 0);
}

TEST_F(RemoteToolsTest, TheRemoteIgnoreFileProtectsFiles) {
  // Written after SetUp has given the context its filesystem, so the rules must be picked up later
  // than that.
  work_.Write(".cursorignore", "secret.txt\n");
  work_.Write("secret.txt", "token=1\n");
  EXPECT_THAT(Call(tools::RunReadFile, {{"path", "secret.txt"}}), HasSubstr("protected"));
  EXPECT_THAT(Call(tools::RunGrep, {{"pattern", "token"}}), Not(HasSubstr("secret.txt")));
}

TEST_F(RemoteToolsTest, ADanglingLinkOutOfTheProjectIsRefused) {
  mivo::testing::TempDir outside;
  std::filesystem::create_symlink(outside.Join("new.txt"), work_.Join("out"));
  // A relative target resolves from the link's own directory, so this link stays inside the
  // project. It dangles too, but sub exists once .keep is written, so a write through the link can
  // create new.txt.
  std::filesystem::create_symlink("sub/new.txt", work_.Join("in"));
  work_.Write("sub/.keep", "");
  for (const auto& tool : {tools::RunWriteFile, tools::RunEditFile}) {
    EXPECT_EQ(
        Call(tool, {{"path", "out"}, {"content", "x"}, {"oldString", ""}, {"newString", "x"}}),
        "error: path '" + work_.Join("out") + "' is protected by jail");
  }
  EXPECT_FALSE(std::filesystem::exists(outside.Join("new.txt")));
  // One that stays inside is no business of the jail.
  EXPECT_EQ(Call(tools::RunWriteFile, {{"path", "in"}, {"content", "x"}}), "ok");
}

TEST_F(RemoteToolsTest, FaultsInjectedOverSSHReachTheTools) {
  work_.Write("keep.txt", "old\n");
  auto faulty = std::make_shared<mivo::testing::FaultyFS>(fs_);
  // FaultyFS compares whole path strings, so the fault is set on the absolute path that the tool
  // passes on, not on "keep.txt".
  faulty->FailWriteFile(work_.Join("keep.txt"),
                        Error::New("write keep.txt: no space left on device"));
  ctx_->SetFS(faulty);
  ToolResult r = tools::RunWriteFile(ctx_, {{"path", "keep.txt"}, {"content", "new\n"}}, out_);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "error: write keep.txt: no space left on device");
  // FaultyFS returns the error before it forwards the write, so the file on disk keeps its old
  // content.
  EXPECT_EQ(work_.Read("keep.txt"), "old\n");
  // What is not faulted still goes to the remote host.
  EXPECT_THAT(Call(tools::RunReadFile, {{"path", "keep.txt"}}), HasSubstr("old"));
  // FaultyFS defines no Kind of its own, so the answer comes from the wrapped filesystem and
  // callers still see a remote one.
  EXPECT_EQ(faulty->Kind(), FSKind::kRemote);
}

}  // namespace
}  // namespace mivo::sshfs::testing
