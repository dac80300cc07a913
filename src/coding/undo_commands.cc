/*
 * Brackets a piece of work with a checkpoint and later returns files, conversation or both to how
 * they were before a chosen request. BeginCheckpoint and EndCheckpoint drive the workflow's
 * recorder around the work; the two commands query it afterwards, under the run lock. A rewind
 * turns the recorded history length and first line into a cut in the message list through
 * ConversationBefore. Without a recorder the bracketing does nothing, while the commands return an
 * error.
 */
#include "coding/undo_commands.h"

#include <fmt/format.h>

#include "checkpoint/recorder.h"
#include "coding/coordinator.h"
#include "core/strings.h"

namespace mivo::coding {

namespace {

using Reply = std::expected<std::string, Error>;

// The first trim skips leading blank lines, the second drops spaces left before the newline.
// Without a newline, find gives npos and the whole text stays.
std::string FirstLineOf(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return std::string(TrimSpace(t.substr(0, t.find('\n'))));
}

// "2027-01-03T19:40:00Z" as "2027-01-03 19:40".
std::string ShortTime(const std::string& utc) {
  // Shorter text is returned as it is, since substr(11, 5) throws when there are fewer than 11
  // characters.
  if (utc.size() < 16) return utc;
  return utc.substr(0, 10) + " " + utc.substr(11, 5);
}

std::string Listing(const std::vector<checkpoint::RequestRecord>& requests) {
  std::string text = "Requests of this session:";
  for (const checkpoint::RequestRecord& r : requests) {
    std::string files =
        r.files.empty() ? "no files"
                        : fmt::format("{} file{}", r.files.size(), r.files.size() == 1 ? "" : "s");
    text += fmt::format("\n  {:>3}  {}  {}  ({}{})", r.number, ShortTime(r.time), r.first_line,
                        files, r.undone ? ", undone" : "");
  }
  return text;
}

// Asks the user and waits for the answer; nothing when the wait was cancelled.
std::optional<std::string> Ask(CommandCall& call, std::string question) {
  OutputEvent ev = NewQuestion(std::move(question));
  // The queue is taken out here because the next line moves the event into the channel.
  std::shared_ptr<AnswerQueue> answer = ev.Answer;
  call.out.Send(std::move(ev));
  auto reply = answer->Receive(call.ctx->GetContext());
  if (!reply) return std::nullopt;
  return std::string(TrimSpace(*reply));
}

Reply NoCheckpoints() {
  return std::unexpected(Error::New("checkpoints are off: no state directory is known"));
}

}  // namespace

void BeginCheckpoint(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                     const std::string& request, size_t history_len) {
  std::shared_ptr<checkpoint::Recorder> recorder = wf.Checkpoints();
  if (!recorder) return;
  ctx->SetChangeGuard(recorder);
  recorder->BeginRequest(ctx, request, static_cast<int64_t>(history_len));
}

void EndCheckpoint(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx, OutputChannel& out) {
  std::shared_ptr<checkpoint::Recorder> recorder = wf.Checkpoints();
  if (!recorder) return;
  if (Error warning = recorder->EndRequest(ctx)) {
    out.Send({.Kind = KindError, .Text = warning.Text()});
  }
}

// Tries the recorded position first, then searches, for a history whose positions have shifted.
// With history_len 4 and a matching user message at index 4, messages 0 to 3 are returned; if that
// message now sits at index 2, the search returns 0 and 1.
std::optional<std::vector<Message>> ConversationBefore(const std::vector<Message>& history,
                                                       int64_t history_len,
                                                       const std::string& first_line) {
  auto is_request = [&](size_t i) {
    return history[i].Role == "user" && FirstLineOf(history[i].Content) == first_line;
  };
  if (history_len >= 0 && static_cast<size_t>(history_len) < history.size() &&
      is_request(static_cast<size_t>(history_len))) {
    return std::vector<Message>(history.begin(), history.begin() + history_len);
  }
  // Runs from the newest message back, so among requests with equal first lines the latest wins.
  for (size_t i = history.size(); i-- > 0;) {
    if (is_request(i)) return std::vector<Message>(history.begin(), history.begin() + i);
  }
  return std::nullopt;
}

Reply UndoCommand(CommandCall& call) {
  std::vector<std::string_view> words = Fields(call.rest);
  if (words.size() > 1 || (words.size() == 1 && words[0] != "force")) return "Usage: /undo [force]";
  auto recorder = call.wf.Checkpoints();
  if (!recorder) return NoCheckpoints();
  call.TakeRunLock();
  auto report = recorder->Undo(call.ctx, !words.empty());
  if (!report) return std::unexpected(report.error());
  return checkpoint::FormatUndo(*report);
}

Reply RewindCommand(CommandCall& call) {
  auto recorder = call.wf.Checkpoints();
  if (!recorder) return NoCheckpoints();
  std::vector<std::string_view> words = Fields(call.rest);
  const char* usage = "Usage: /rewind [N [files|conversation|both] [force]]";
  // "force" is taken off the end before the words are counted: "/rewind 3 force" leaves only "3",
  // and the scope is still asked for.
  bool force = !words.empty() && words.back() == "force";
  if (force) words.pop_back();
  if (words.size() > 2) return usage;
  // Taken before the list is read, so that the requests offered and the history cut below belong
  // to the same state.
  call.TakeRunLock();
  auto requests = recorder->Requests(call.ctx);
  if (!requests) return std::unexpected(requests.error());
  if (requests->empty()) return "No request of this session to rewind to";

  std::string chosen = words.empty() ? "" : std::string(words[0]);
  if (chosen.empty()) {
    call.out.Send({.Kind = KindAssistantOutput, .Text = Listing(*requests) + "\n\n"});
    auto answer = Ask(call, "Rewind to before which request? (its number; empty to cancel)");
    if (!answer || answer->empty()) return "Rewind cancelled";
    chosen = *answer;
  }
  const checkpoint::RequestRecord* target = nullptr;
  for (const checkpoint::RequestRecord& r : *requests) {
    // Compared as text, so "03" matches nothing. target points into requests, which must outlive
    // it.
    if (std::to_string(r.number) == chosen) target = &r;
  }
  if (!target)
    return std::unexpected(Error::New("rewind: no request " + chosen + " in this session"));

  std::string what = words.size() > 1 ? std::string(words[1]) : "";
  if (what.empty()) {
    auto answer = Ask(call, fmt::format("Go back to before request {} in files, conversation or "
                                        "both? [files/conversation/both (default)]",
                                        target->number));
    if (!answer) return "Rewind cancelled";
    what = answer->empty() ? "both" : AsciiLower(*answer);
  }
  if (what == "f") what = "files";
  if (what == "c") what = "conversation";
  if (what == "b") what = "both";
  if (what != "files" && what != "conversation" && what != "both") return usage;

  std::string text;
  // Files go first: with "both", a failure here returns before the conversation is touched.
  if (what != "conversation") {
    auto reports = recorder->RewindFiles(call.ctx, target->number, force);
    if (!reports) return std::unexpected(reports.error());
    for (const checkpoint::UndoReport& r : *reports) text += checkpoint::FormatUndo(r) + "\n";
    if (reports->empty()) text += "No files to put back\n";
  }
  if (what != "files") {
    auto earlier = ConversationBefore(call.wf.History(), target->history_len, target->first_line);
    // Files may already have been put back by now, so the error carries their reports in front of
    // its own message.
    if (!earlier) {
      return std::unexpected(Error::New(
          fmt::format("{}rewind: request {} is no longer in the conversation (it was compacted)",
                      text, target->number)));
    }
    // The shortened history is stored first because the save reads it back through History().
    call.wf.SetHistory(std::move(*earlier));
    SaveConversation(call.wf, call.wf.History(), call.out, true);
    text += fmt::format("Conversation rewound to before request {} \"{}\"", target->number,
                        target->first_line);
  }
  return text;
}

}  // namespace mivo::coding
