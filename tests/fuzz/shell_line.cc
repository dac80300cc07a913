// Command lines of the model as the shell reader splits them, and the command rules' verdict on
// them.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "core/command_rules.h"
#include "core/shell_parse.h"
#include "fuzz_check.h"

namespace {

// `word` in single quotes, as a shell reads it back unchanged.
std::string SingleQuoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> words;
  for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) {
    words.push_back(in.ConsumeRandomLengthString(16));
  }
  std::string rule = in.ConsumeRandomLengthString(32);
  std::string line = in.ConsumeRemainingBytesAsString();

  mivo::ShellLine parsed = mivo::ParseShellLine(line);
  FUZZ_CHECK(parsed.substitution == !parsed.substituted.empty());
  for (const mivo::SimpleCommand& c : parsed.commands) {
    FUZZ_CHECK(!c.words.empty() || !c.assignments.empty() || !c.redirects.empty());
  }
  mivo::CommandRules rules{.allow = {rule, "ls"}, .deny = {rule}};
  mivo::CommandJudgement judged =
      mivo::JudgeCommandLine(line, rules, {.project = "/nonexistent", .home = "/nonexistent"});
  if (judged.verdict == mivo::CommandVerdict::kAllowed) {
    FUZZ_CHECK(parsed.unjudged.empty() && !parsed.substitution && judged.reason.empty());
  }
  if (!judged.offer.empty()) FUZZ_CHECK(judged.verdict == mivo::CommandVerdict::kAsk);

  // Words quoted one by one come back as they were, as one command.
  if (!words.empty()) {
    std::string quoted;
    for (const std::string& w : words) quoted += (quoted.empty() ? "" : " ") + SingleQuoted(w);
    mivo::ShellLine back = mivo::ParseShellLine(quoted);
    bool controls = false;
    for (const std::string& w : words) {
      for (unsigned char c : w)
        controls = controls || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
    }
    if (!controls) {
      FUZZ_CHECK(back.unjudged.empty() && back.commands.size() == 1);
      FUZZ_CHECK(back.commands[0].words.size() == words.size());
      for (size_t i = 0; i < words.size(); ++i) {
        FUZZ_CHECK(back.commands[0].words[i].text == words[i]);
        FUZZ_CHECK(back.commands[0].words[i].literal);
      }
    }
  }
  return 0;
}
