/*
 * Turns a staged diff into a one-line commit subject by asking a model. GenerateCommitSubject cuts
 * the diff, adds notes on what is missing, streams the reply to the channel if there is one, and
 * passes the finished reply through SanitizeCommitSubject. Both the diff and the subject are cut
 * with PrefixBytes, so limits given in code points become byte lengths that do not split a
 * character.
 */
#include <fmt/format.h>

#include "coding/git/git_prompts.h"
#include "coding/git/git_tools.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace mivo::coding {

namespace {

// Byte length of the first `n` code points of `s`; an invalid byte counts as one code point.
size_t PrefixBytes(std::string_view s, size_t n) {
  // With "aé" and n = 2, pos goes 0, 1, 3: three bytes for two code points. A text shorter than n
  // gives its full size, so resizing to the result then changes nothing.
  size_t pos = 0;
  for (size_t count = 0; count < n && pos < s.size(); ++count) {
    size_t len = Utf8SequenceLength(s.substr(pos));
    pos += len == 0 ? 1 : len;
  }
  return pos;
}

}  // namespace

std::string SanitizeCommitSubject(const std::string& reply) {
  std::string_view rest = reply;
  while (true) {
    size_t nl = rest.find('\n');
    std::string line(TrimSpace(rest.substr(0, nl)));
    if (!line.empty()) {
      std::string subject(TrimSpace(TrimChars(line, "`\"'")));
      subject.resize(PrefixBytes(subject, commitSubjectMaxRunes));
      return subject;
    }
    // No newline means that this was the last line. The check must come before the removal below:
    // npos + 1 wraps to 0, which would remove nothing and repeat the loop forever.
    if (nl == std::string_view::npos) return {};
    rest.remove_prefix(nl + 1);
  }
}

std::expected<std::string, Error> GenerateCommitSubject(const std::shared_ptr<Context>& ctx,
                                                        const std::string& diff,
                                                        ai::Backend& backend, OutputChannel* out,
                                                        size_t left_out) {
  std::string cut = diff;
  size_t keep = PrefixBytes(diff, maxCommitDiffRunes);
  if (keep < diff.size()) {
    cut.resize(keep);
    cut += "\n\n[diff truncated]";
  }
  // The model learns how many files are missing but not their names.
  if (left_out > 0) {
    cut += fmt::format(
        "\n\n[{} staged file(s) left out of this diff: the project's path rules keep them from "
        "you. Write the subject from the changes shown.]",
        left_out);
  }
  std::vector<Message> messages = {
      {.Role = "system", .Content = kCommitSubjectPrompt},
      {.Role = "user", .Content = "Staged diff:\n\n" + cut},
  };
  ai::OnDelta on_delta;
  if (out != nullptr) {
    // Deltas of other types are dropped. What is streamed is the raw reply, so the user may see
    // more than the cleaned subject that is returned.
    on_delta = [out](const std::string& type, const std::string& text) {
      if (text.empty()) return;
      if (type == "assistant") {
        out->Send({.Kind = KindAssistantOutput, .Text = text});
      } else if (type == "error") {
        out->Send({.Kind = KindError, .Text = text});
      }
    };
  }
  auto reply = backend.ChatStream(ctx->GetContext(), messages, {}, std::nullopt, on_delta);
  if (!reply) return std::unexpected(reply.error());
  std::string subject = SanitizeCommitSubject(reply->message.Content);
  if (subject.empty()) return std::unexpected(Error::New("model returned empty commit subject"));
  return subject;
}

}  // namespace mivo::coding
