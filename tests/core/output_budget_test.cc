#include "core/output_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/context.h"
#include "core/output_store.h"
#include "core/utf8.h"
#include "support/temp_dir.h"

namespace mivo {
namespace {

using ::testing::HasSubstr;

TEST(CutToBudgetTest, KeepsHeadAndTailAndCountsWhatIsLeftOut) {
  EXPECT_EQ(CutToBudget("short", 10), "short");
  EXPECT_EQ(CutToBudget(std::string(10, 'a'), 10), std::string(10, 'a'));
  std::string text = std::string(100, 'h') + std::string(1000, 'm') + std::string(100, 't');
  std::string cut = CutToBudget(text, 200);
  EXPECT_EQ(cut, std::string(100, 'h') + "\n[... 1000 bytes of output left out ...]\n" +
                     std::string(100, 't'));
}

TEST(CutToBudgetTest, NeverCutsACharacterInTwo) {
  // Three-byte characters: no budget lands both cuts on character starts.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\xE2\x82\xAC";  // €
  for (size_t budget : {10u, 11u, 100u, 101u, 333u}) {
    std::string cut = CutToBudget(text, budget);
    EXPECT_TRUE(IsValidUtf8(cut)) << budget;
    EXPECT_LE(cut.size(), budget + 60) << budget;
    EXPECT_THAT(cut, HasSubstr("bytes of output left out")) << budget;
  }
}

class OutputStoreTest : public ::testing::Test {
 protected:
  testing::TempDir project;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), project.path());
};

TEST_F(OutputStoreTest, TheFolderNeverHoldsMoreThanItsSlots) {
  for (int i = 0; i < kOutputStoreSlots * 2 + 3; ++i) {
    auto kept = KeepWholeOutput(ctx, "output " + std::to_string(i));
    ASSERT_TRUE(kept.has_value()) << kept.error().Text();
    EXPECT_TRUE(kept->path.starts_with(".mivo-output/output-")) << kept->path;
    EXPECT_FALSE(kept->folded);
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(project.Join(".mivo-output"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, static_cast<size_t>(kOutputStoreSlots));
}

TEST_F(OutputStoreTest, APlantedLinkIsNotFollowed) {
  testing::TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), project.Join(".mivo-output").c_str()), 0);
  auto kept = KeepWholeOutput(ctx, "secret");
  ASSERT_FALSE(kept.has_value());
  EXPECT_THAT(kept.error().Text(), HasSubstr("is not a directory"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  // The model is told the output could not be kept, and still gets its head and tail.
  std::string big(kToolOutputBudget * 2, 'z');
  std::string text = OutputForModel(ctx, big);
  EXPECT_THAT(text, HasSubstr("keeping the whole output failed"));
  EXPECT_LT(text.size(), kToolOutputBudget + 512);
}

TEST_F(OutputStoreTest, LongLinesAreBrokenSoTheFileToolsCanReadThem) {
  std::string line(100000, 'q');
  auto kept = KeepWholeOutput(ctx, line + "\nshort\n");
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_TRUE(kept->folded);
  auto text = ctx->FS()->ReadFile(project.Join(kept->path));
  ASSERT_TRUE(text.has_value());
  size_t longest = 0, start = 0;
  for (size_t i = 0; i <= text->size(); ++i) {
    if (i == text->size() || (*text)[i] == '\n') {
      longest = std::max(longest, i - start);
      start = i + 1;
    }
  }
  EXPECT_LE(longest, 16u * 1024);
  EXPECT_THAT(*text, ::testing::EndsWith("\nshort\n"));
}

}  // namespace
}  // namespace mivo
