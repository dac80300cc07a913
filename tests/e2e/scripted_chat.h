// A scripted model server speaking the OpenAI Chat Completions API ("/v1/chat/completions",
// streamed as server-sent events): each chat request takes the next scripted reply, streamed one
// chunk per event. A reply may stop at a gate in the middle of its stream until the test opens
// it, so that a test can look at the program while a reply is half sent. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/script.h"

namespace mivo::e2e {

struct ChatReply {
  std::vector<std::string> events;  // the "data:" lines' JSON, in order; "[DONE]" follows
  size_t gate_at = 0;               // with `gated`: the events before it are sent, then it waits
  bool gated = false;
};

// A reply that answers `text`.
ChatReply ChatAnswer(const std::string& text);
// A reply that calls `tool` with arguments whose JSON text arrives in `pieces`, one event each.
ChatReply ChatCall(const std::string& tool, const std::vector<std::string>& pieces);

// A chat request after the last reply fails the test; replies never asked for fail it when the
// server is destroyed.
class ScriptedChat {
 public:
  ScriptedChat();
  ~ScriptedChat();  // opens the gate first, so that no reply waits forever
  // "http://127.0.0.1:<port>": what OPENAI_BASE_URL names (the program adds "/v1/").
  std::string URL() const { return server_->URL(); }
  void Push(ChatReply reply) { script_.Push(std::move(reply)); }
  // Lets a gated reply go on.
  void OpenGate();

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
  };
  mivo::testing::Script<ChatReply> script_{"scripted Chat Completions server"};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<mivo::testing::FakeHttpServer> server_;
};

}  // namespace mivo::e2e
