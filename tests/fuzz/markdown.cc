// Markdown from a model rendered for the terminal at a width taken from the input, in a style with
// escapes and in the plain one.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "core/utf8.h"
#include "fuzz_check.h"
#include "tui/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto dark = mivo::tui::MarkdownRenderer::New("dark");
  static auto plain = mivo::tui::MarkdownRenderer::New("notty");
  FUZZ_CHECK(dark && plain);
  FuzzedDataProvider in(data, size);
  int width = in.ConsumeIntegralInRange<int>(-2, 300);
  bool use_plain = in.ConsumeBool();
  std::string markdown = in.ConsumeRemainingBytesAsString();
  const auto& renderer = use_plain ? *plain : *dark;
  auto out = renderer->Render(markdown, width);
  if (out && mivo::IsValidUtf8(markdown)) FUZZ_CHECK(mivo::IsValidUtf8(*out));
  return 0;
}
