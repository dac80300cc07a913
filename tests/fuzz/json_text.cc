// The JSON writer over strings holding any bytes (file contents, command output): the text it
// writes is always valid UTF-8 and valid JSON, and valid strings read back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json_text.h"
#include "core/utf8.h"
#include "fuzz_check.h"

namespace {

template <typename Json>
void Check(const Json& value, const std::string& text) {
  FUZZ_CHECK(mivo::IsValidUtf8(text));
  FUZZ_CHECK(Json::accept(text));
  Json back = Json::parse(text);
  FUZZ_CHECK(back.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string key = in.ConsumeRandomLengthString(16);
  std::string nested = in.ConsumeRandomLengthString(64);
  std::string text = in.ConsumeRemainingBytesAsString();

  nlohmann::ordered_json ordered = {{"text", text}, {"list", {nested, 1, nullptr}}};
  ordered["keys"][key] = {{"inner", nested}};  // keys from the input too, apart from "text"
  std::string compact = mivo::ToJSON(ordered);
  Check(ordered, compact);
  // Valid text comes back exactly; invalid sequences become U+FFFD, however many the writer makes.
  if (mivo::IsValidUtf8(text)) FUZZ_CHECK(nlohmann::ordered_json::parse(compact)["text"] == text);
  std::string safe = mivo::ToJSONHTMLSafe(ordered);
  Check(ordered, safe);
  FUZZ_CHECK(safe.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(nlohmann::ordered_json::parse(safe) == nlohmann::ordered_json::parse(compact));

  nlohmann::json sorted = {{"text", text}, {key, nested}};
  Check(sorted, mivo::ToJSON(sorted));
  Check(sorted, mivo::ToJSONHTMLSafe(sorted));
  return 0;
}
