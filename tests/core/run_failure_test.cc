#include "core/run_failure.h"

#include <gtest/gtest.h>

#include "core/cancel.h"

namespace mivo {
namespace {

TEST(RunFailureTest, ModelServerFailureKeepsTheTextAndLeavesCancellationAlone) {
  Error cause = Error::New("ollama API: connection refused");
  Error marked = ModelServerFailure(cause);
  EXPECT_EQ(marked.Text(), cause.Text());
  EXPECT_TRUE(Is(marked, cause));
  EXPECT_TRUE(Is(marked, ErrModelServer));
  EXPECT_FALSE(Is(marked, ErrContextOverflow));
  EXPECT_FALSE(Is(ModelServerFailure(ErrCanceled), ErrModelServer));
  EXPECT_FALSE(Is(ModelServerFailure(ErrDeadlineExceeded), ErrModelServer));
  EXPECT_FALSE(ModelServerFailure(Error()));
}

TEST(RunFailureTest, OverflowIsRecognisedInTheServersWording) {
  for (const char* text : {"ollama API: 400: input length exceeds the context length",
                           "openai responses: 400: context_length_exceeded",
                           "openai chat completions: This model's maximum context length is 8192",
                           "llama.cpp: the request exceeds the available context size"}) {
    Error marked = ModelServerFailure(Error::New(text));
    EXPECT_TRUE(Is(marked, ErrContextOverflow)) << text;
    EXPECT_TRUE(Is(marked, ErrModelServer)) << text;
  }
}

TEST(RunFailureTest, MarkFailureKeepsTextAndCauseAndMarksOnce) {
  Error cause = Error::New("stopped after 3 passes");
  Error marked = MarkFailure(cause, ErrMaxPasses);
  EXPECT_EQ(marked.Text(), "stopped after 3 passes");
  EXPECT_TRUE(Is(marked, cause));
  EXPECT_TRUE(Is(marked, ErrMaxPasses));
  EXPECT_TRUE(MarkFailure(marked, ErrMaxPasses).SameInstance(marked));
  EXPECT_FALSE(MarkFailure(Error(), ErrMaxPasses));
}

}  // namespace
}  // namespace mivo
