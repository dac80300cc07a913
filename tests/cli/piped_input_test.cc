#include "cli/piped_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace mivo::cli {
namespace {

// A pipe whose ends close with the fixture.
class PipedInputTest : public ::testing::Test {
 protected:
  PipedInputTest() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
  }
  ~PipedInputTest() override {
    CloseWriter();
    ::close(fds_[0]);
  }
  void Write(const std::string& text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int reader() const { return fds_[0]; }

  int fds_[2] = {-1, -1};
};

// A CI runner's standard input: open, and nobody ever writes to it. The run hung.
TEST_F(PipedInputTest, RegressionOpenSilentInputHungTheRun) {
  PipedInput in = ReadPipedInput(reader(), std::chrono::milliseconds(50));
  EXPECT_TRUE(in.silent);
  EXPECT_EQ(in.text, "");
}

TEST_F(PipedInputTest, InputThatEndsAtOnceIsEmptyNotSilent) {
  CloseWriter();
  PipedInput in = ReadPipedInput(reader(), std::chrono::milliseconds(50));
  EXPECT_FALSE(in.silent);
  EXPECT_EQ(in.text, "");
}

// Once the first bytes came, the rest is read to the end however slowly it comes.
TEST_F(PipedInputTest, InputThatStartedIsReadToItsEnd) {
  Write("diff --git a/x b/x\n");
  std::jthread rest([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Write("+a slow second line\n");
    CloseWriter();
  });
  PipedInput in = ReadPipedInput(reader(), std::chrono::milliseconds(50));
  rest.join();
  EXPECT_FALSE(in.silent);
  EXPECT_EQ(in.text, "diff --git a/x b/x\n+a slow second line\n");
}

TEST_F(PipedInputTest, NegativeWaitWaitsForTheFirstBytes) {
  std::jthread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Write("the request");
    CloseWriter();
  });
  PipedInput in = ReadPipedInput(reader(), std::chrono::milliseconds(-1));
  later.join();
  EXPECT_FALSE(in.silent);
  EXPECT_EQ(in.text, "the request");
}

}  // namespace
}  // namespace mivo::cli
