#include "tools/args.h"
#include "tools/bodies.h"

namespace mivo::tools {

ToolResult RunAskQuestion(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                          OutputChannel& out) {
  auto [question, ok] = tools::GetString(args, "question");
  if (!ok) return {"", Error::New("ask_question: missing question")};
  out.Send(OutputEvent{.Kind = KindToolCall, .Text = question, .Name = "Question"});
  OutputEvent ask = NewQuestion(question);
  std::shared_ptr<AnswerQueue> answers = ask.Answer;
  out.Send(std::move(ask));
  // Wakes on cancellation; an answer that comes later lands in the queue's one slot and is dropped.
  auto answer = answers->Receive(ctx->GetContext());
  if (!answer) return {"cancelled", {}};
  out.Send(OutputEvent{.Kind = KindUserInput, .Text = *answer});
  return {std::move(*answer), {}};
}

}  // namespace mivo::tools
