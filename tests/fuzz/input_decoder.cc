// The bytes a terminal sends (keys, escape sequences, mouse reports, pastes), arriving in pieces
// of any size: every message holds valid characters and nothing stays pending after Flush.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "tui/input_decoder.h"

namespace {

void CheckMessages(const std::vector<mivo::tui::Msg>& msgs) {
  for (const auto& msg : msgs) {
    if (const auto* key = std::get_if<mivo::tui::KeyMsg>(&msg)) {
      for (char32_t c : key->runes) FUZZ_CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  mivo::tui::InputDecoder decoder;
  while (in.remaining_bytes() > 0) {
    size_t n = in.ConsumeIntegralInRange<size_t>(1, 32);
    bool flush = in.ConsumeBool();
    CheckMessages(decoder.Feed(in.ConsumeBytesAsString(n)));
    if (flush) CheckMessages(decoder.Flush());
  }
  CheckMessages(decoder.Flush());
  FUZZ_CHECK(!decoder.Pending());
  return 0;
}
