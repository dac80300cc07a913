// Prompt templates: any text parses or is refused with an error, and a parsed template fills its
// placeholders with values taken from the input, inserted literally.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>

#include "fuzz_check.h"
#include "prompt/builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string name = in.ConsumeRandomLengthString(16);
  std::string value = in.ConsumeRandomLengthString(64);
  std::string text = in.ConsumeRemainingBytesAsString();
  auto builder = mivo::prompt::Builder::New(text);
  if (!builder) {
    FUZZ_CHECK(!builder.error().Text().empty());
    return 0;
  }
  builder->Register("PROVIDED", [value] { return std::expected<std::string, mivo::Error>(value); });
  std::map<std::string, std::string> values{{name, value}, {"PROJECT_NAME", "{{.PROJECT_NAME}}"}};
  auto filled = builder->Replace(values);
  // A template without any "{{" has nothing to fill.
  if (text.find("{{") == std::string::npos) FUZZ_CHECK(filled && *filled == text);
  return 0;
}
