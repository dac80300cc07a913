#include "core/redact_url.h"

#include <gtest/gtest.h>

#include <utility>

namespace mivo {
namespace {

TEST(RedactURLTest, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"https://user:secret@host:1/v1/", "https://user:xxxxx@host:1/v1/"},
      {"https://user@host/v1/", "https://user@host/v1/"},
      {"http://host/path@x:y", "http://host/path@x:y"},
      {"u:p@host", "u:xxxxx@host"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace mivo
