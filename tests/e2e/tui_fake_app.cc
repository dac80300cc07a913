// A stand-in for the coding workflow, driving the real screen: it streams a Markdown answer,
// asks a question, prints many rows for scrolling, and can crash on request, so the end-to-end
// test sees the screen the way a user does.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/cancel.h"
#include "core/context.h"
#include "core/log.h"
#include "core/sentinels.h"
#include "tui/output_channel.h"
#include "tui/run.h"

namespace {

using namespace std::chrono_literals;

// Plays scripted turns on the real terminal screen. The joined command-line arguments and a
// FakeWorkflow go to the screen's Run; a turn's input picks its script by exact word or by the
// prefix "lines ", and other text is echoed in a streamed answer. What a turn shows travels as
// events through one output channel, while the reply to a question comes back on a queue the
// question itself carries. Waits take the turn's context, so cancelling it can end them.
mivo::OutputEvent Event(mivo::OutputKind kind, std::string text, std::string name = "") {
  mivo::OutputEvent ev;
  ev.Kind = kind;
  ev.Text = std::move(text);
  ev.Name = std::move(name);
  return ev;
}

// Sends the question, waits for its answer and shows it after `shown_as`.
mivo::RunOutcome Ask(const std::shared_ptr<mivo::Context>& ctx, mivo::OutputChannel& out,
                     mivo::OutputEvent question, const std::string& shown_as) {
  mivo::RunOutcome outcome;
  // Taken before the question is moved into Send, because the moved-from event can't be relied on
  // to still hold its queue.
  auto answer_queue = question.Answer;
  out.Send(std::move(question));
  auto answer = answer_queue->Receive(ctx->GetContext());
  if (!answer) {
    // A wait that ends without an answer becomes the turn's error, and no answer line is shown.
    outcome.err = answer.error();
  } else {
    out.Send(Event(mivo::KindAssistantOutput, shown_as + *answer));
  }
  return outcome;
}

class FakeWorkflow : public mivo::Workflow {
 public:
  mivo::RunOutcome Run(const std::shared_ptr<mivo::Context>& ctx, const std::string& input,
                       mivo::OutputChannel& out, const std::vector<mivo::Message>&) override {
    mivo::RunOutcome outcome;
    if (input == "ask") {
      out.Send(Event(mivo::KindToolCall, "asking the user", "Question"));
      return Ask(ctx, out, mivo::NewQuestion("Proceed with the fake plan?"), "You answered: ");
    }
    if (input == "approve") {
      // The way the agent asks before a file edit.
      mivo::OutputEvent q = mivo::NewQuestion("Allow tool 'edit_file' to execute?");
      q.Choices = {
          {{"y", "yes"}, "yes"}, {{"a", "always"}, "always (this session)"}, {{"n", "no"}, "no"}};
      // The counts agree with the diff: "+long b;" and "+int d;" make 2 added, "-int b;" makes 1
      // removed, so 3 old lines become 4.
      q.Approval = mivo::ToolApproval{
          .tool = "edit_file",
          .target = "src/a.cc",
          .diff = "@@ -1,3 +1,4 @@\n int a;\n-int b;\n+long b;\n+int d;\n int c;\n",
          .added = 2,
          .removed = 1};
      return Ask(ctx, out, std::move(q), "Edit answer: ");
    }
    if (input == "slow") {
      // Streams a little, then works until stopped.
      out.Send(Event(mivo::KindAssistantOutput, "Working slowly"));
      // Local to this call and never sent to, so Receive has no value to return.
      mivo::Channel<int> nothing(1);
      (void)nothing.Receive(ctx->GetContext());  // only a stop ends the wait
      outcome.err = ctx->GetContext().Err();
      return outcome;
    }
    if (input.starts_with("lines ")) {
      int n = std::atoi(input.c_str() + 6);
      for (int i = 0; i < n; ++i) out.Send(Event(mivo::KindToolResult, "row " + std::to_string(i)));
      return outcome;
    }
    // Streamed like a model: small fragments, a little apart.
    std::string answer = "Streamed **answer** to: " + input + "\n\n- point one\n- point two";
    // Cuts every four bytes, so "**answer**" arrives as " **a", "nswe", "r** " and the screen must
    // cope with markup split between fragments. The last piece may be shorter.
    for (size_t i = 0; i < answer.size(); i += 4) {
      out.Send(Event(mivo::KindAssistantOutput, answer.substr(i, 4)));
      std::this_thread::sleep_for(5ms);
    }
    return outcome;
  }

  std::expected<std::string, mivo::Error> Command(const std::shared_ptr<mivo::Context>&,
                                                  const std::string& cmd,
                                                  mivo::OutputChannel& out) override {
    if (cmd == "/status") {
      out.Send(Event(mivo::KindAssistantOutput, "status ok"));
      return "status ok";
    }
    if (cmd == "/crash") std::raise(SIGSEGV);
    if (cmd == "/terminate") {
      // An exception leaving a thread's function calls std::terminate, whereas one thrown on the
      // calling thread could be caught further up.
      std::thread([] { throw std::runtime_error("fake failure"); }).join();
    }
    return std::unexpected(mivo::ErrUnknownCommand);
  }

  std::expected<std::string, mivo::Error> AutoComplete(const std::shared_ptr<mivo::Context>&,
                                                       const std::string& before,
                                                       const std::string&) override {
    // Tests whether the typed text begins the command, not the reverse: "/st" completes, as does
    // empty text, but "/status x" does not.
    if (std::string("/status").starts_with(before)) return "/status";
    return std::unexpected(mivo::ErrUnknownCommand);
  }

  std::string GetStatus() override { return "fake workflow ready"; }
};

}  // namespace

int main(int argc, char** argv) {
  // Without the variable no log is opened, and a failure to open it doesn't stop the app.
  if (const char* log = std::getenv("FAKE_APP_LOG")) (void)mivo::OpenLog(log);
  std::string initial;
  for (int i = 1; i < argc; ++i) initial += (i > 1 ? " " : "") + std::string(argv[i]);
  auto ctx = mivo::NewContext(mivo::CancelCtx().WithCancel(), ".");
  auto out = mivo::tui::NewTUIOutputChannel();
  out->SetTheme(mivo::tui::GetDefaultTheme());
  mivo::Error err = mivo::tui::Run(initial, out, ctx, std::make_shared<FakeWorkflow>());
  (void)out->Close();
  mivo::CloseLog();
  if (err) {
    std::fprintf(stderr, "mivo: %s\n", err.Text().c_str());
    // std::_Exit runs no destructors or atexit handlers and need not flush stdio, hence the flush
    // by hand here and on the success path.
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
