/*
 * Defines the failure sentinels and attaches them to errors by wrapping: the new error keeps the
 * old text and has both the old error and the kind as causes.
 */
#include "core/run_failure.h"

#include <array>
#include <string_view>

#include "core/cancel.h"
#include "core/strings.h"

namespace mivo {

const Error ErrModelServer = Error::New("model server failure");
const Error ErrContextOverflow = Error::New("the prompt does not fit the model's context window");
const Error ErrMaxPasses = Error::New("the request used up its passes");

namespace {

// How the servers word it: Ollama, OpenAI and the OpenAI-compatible servers (vLLM, llama.cpp,
// LM Studio) each in their own way.
constexpr std::array<std::string_view, 8> kOverflowWords = {
    "context_length_exceeded", "context length",  "maximum context",    "context window",
    "exceeds the context",     "too many tokens", "prompt is too long", "context size"};

bool SaysOverflow(const Error& err) {
  // The words in the table are lower case, so the text must be lowered before the search.
  std::string text = AsciiLower(err.Text());
  for (std::string_view word : kOverflowWords) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Error MarkFailure(const Error& err, const Error& kind) {
  // An error that already counts as this kind is not wrapped again.
  if (!err || Is(err, kind)) return err;
  return Error::WithCauses(err.Text(), {err, kind});
}

Error ModelServerFailure(const Error& err) {
  if (!err || Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return err;
  Error marked = MarkFailure(err, ErrModelServer);
  // An overflow carries both kinds, so a test for either one succeeds.
  return SaysOverflow(err) ? MarkFailure(marked, ErrContextOverflow) : marked;
}

}  // namespace mivo
