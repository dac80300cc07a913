// A server-sent event stream read in pieces as the network delivers them: whatever the bytes and
// however they are cut, the events are the same and hold valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "fuzz_check.h"
#include "net/sse.h"

namespace {

struct Read {
  std::vector<mivo::net::SSEEvent> events;
  bool too_long = false;
};

// Reads `body` cut at `cuts` (sizes of the pieces; the rest goes in one piece).
Read ReadStream(const std::string& body, const std::vector<size_t>& cuts) {
  Read read;
  mivo::net::SSEStream stream([&](const mivo::net::SSEEvent& e) {
    FUZZ_CHECK(mivo::IsValidUtf8(e.event));
    FUZZ_CHECK(mivo::IsValidUtf8(e.data));
    read.events.push_back(e);
    return true;
  });
  size_t at = 0;
  bool reading = true;
  for (size_t cut : cuts) {
    if (!reading || at >= body.size()) break;
    size_t n = std::min(cut, body.size() - at);
    reading = stream.Feed(std::string_view(body).substr(at, n));
    at += n;
  }
  if (reading && at < body.size()) reading = stream.Feed(std::string_view(body).substr(at));
  if (reading) stream.Finish();
  read.too_long = stream.too_long();
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts(in.ConsumeIntegralInRange<size_t>(0, 16));
  for (size_t& cut : cuts) cut = in.ConsumeIntegralInRange<size_t>(0, 64);
  std::string body = in.ConsumeRemainingBytesAsString();

  Read whole = ReadStream(body, {});
  Read pieces = ReadStream(body, cuts);
  FUZZ_CHECK(whole.too_long == pieces.too_long);
  FUZZ_CHECK(whole.events.size() == pieces.events.size());
  for (size_t i = 0; i < whole.events.size(); ++i) {
    FUZZ_CHECK(whole.events[i].event == pieces.events[i].event);
    FUZZ_CHECK(whole.events[i].data == pieces.events[i].data);
  }
  return 0;
}
