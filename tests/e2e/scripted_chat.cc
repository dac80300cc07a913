/*
 * Builds chat completion replies as lists of JSON strings and streams them over HTTP. ChatAnswer
 * and ChatCall prepare the events; each POST takes one reply from the script, adds the end marker
 * and sends one event per call of the content provider. The gate is shared by all replies, and
 * once opened it stays open.
 */
#include "scripted_chat.h"

#include <chrono>

namespace mivo::e2e {

namespace {

using nlohmann::json;

json Chunk(json delta, json finish = nullptr) {
  return {{"id", "chatcmpl-e2e"},
          {"object", "chat.completion.chunk"},
          {"model", "scripted"},
          {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
}

json Usage() {
  return {{"id", "chatcmpl-e2e"},
          {"object", "chat.completion.chunk"},
          {"model", "scripted"},
          {"choices", json::array()},
          {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}}};
}

// The blank line is what ends a server-sent event.
std::string Event(const std::string& data) { return "data: " + data + "\n\n"; }

}  // namespace

ChatReply ChatAnswer(const std::string& text) {
  return {.events = {Chunk({{"role", "assistant"}, {"content", ""}}).dump(),
                     Chunk({{"content", text}}).dump(), Chunk(json::object(), "stop").dump(),
                     Usage().dump()}};
}

// Only the first chunk carries the call's id and name. Pieces {"a": and 1} follow as two chunks
// with the same index, and the client joins them to {"a":1}.
ChatReply ChatCall(const std::string& tool, const std::vector<std::string>& pieces) {
  ChatReply reply;
  reply.events.push_back(Chunk({{"role", "assistant"},
                                {"tool_calls",
                                 {{{"index", 0},
                                   {"id", "call_1"},
                                   {"type", "function"},
                                   {"function", {{"name", tool}, {"arguments", ""}}}}}}})
                             .dump());
  for (const std::string& piece : pieces) {
    reply.events.push_back(
        Chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", piece}}}}}}}).dump());
  }
  reply.events.push_back(Chunk(json::object(), "tool_calls").dump());
  reply.events.push_back(Usage().dump());
  return reply;
}

ScriptedChat::ScriptedChat() : server_(std::make_unique<mivo::testing::FakeHttpServer>()) {
  server_->OnPost("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
    ChatReply reply = script_.Next().value_or(ChatAnswer("(the script has no more replies)"));
    reply.events.push_back("[DONE]");
    // The provider runs after this handler has returned, once per event, so the reply and its
    // position live on the heap.
    auto shared = std::make_shared<ChatReply>(std::move(reply));
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream", [shared, next, gate = gate_](size_t, httplib::DataSink& sink) {
          if (*next >= shared->events.size()) {
            sink.done();
            return true;
          }
          // With gate_at 2, events 0 and 1 go out before the wait. The end marker counts as an
          // event too, so a gate_at equal to the scripted count holds back just that.
          if (shared->gated && *next == shared->gate_at) {
            std::unique_lock lock(gate->mu);
            // A bound, so that a test that never opens the gate still ends.
            gate->cv.wait_for(lock, std::chrono::minutes(2), [&] { return gate->open; });
          }
          std::string event = Event(shared->events[(*next)++]);
          return sink.write(event.data(), event.size());
        });
  });
}

// Runs before the members are destroyed, so a provider waiting at the gate is released before the
// server goes.
ScriptedChat::~ScriptedChat() { OpenGate(); }

void ScriptedChat::OpenGate() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
  }
  gate_->cv.notify_all();
}

}  // namespace mivo::e2e
