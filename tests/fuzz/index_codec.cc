// Stored values of the index file: whatever a damaged or foreign file holds, the decoders either
// refuse it or give a record that encodes and decodes back to itself.
#include <string>

#include "fuzz_check.h"
#include "index/codec.h"
#include "index/time_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  if (auto entry = mivo::index::DecodeEntry(value)) {
    auto again = mivo::index::DecodeEntry(mivo::index::EncodeEntry(*entry));
    FUZZ_CHECK(again && *again == *entry);
  }
  if (auto checkpoint = mivo::index::DecodeCheckpoint(value)) {
    auto again = mivo::index::DecodeCheckpoint(mivo::index::EncodeCheckpoint(*checkpoint));
    FUZZ_CHECK(again && *again == *checkpoint);
  }
  if (auto time = mivo::index::ParseTime(value)) {
    auto again = mivo::index::ParseTime(mivo::index::FormatTime(*time));
    FUZZ_CHECK(again && *again == *time);
  }
  return 0;
}
