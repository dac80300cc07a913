// A scripted model server speaking the Ollama API ("/api/chat" streamed one JSON object per line,
// "/api/embed"): each chat request takes the next scripted reply. For driving the whole program.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/fake_http_server.h"
#include "support/script.h"
#include "support/scripted_reply.h"

namespace mivo::e2e {

using mivo::testing::ScriptedReply;

// A chat request after the last reply fails the test (the program is answered with a note that the
// script has ended); replies never asked for fail it when the server is destroyed.
class ScriptedOllama {
 public:
  // Listens on `port`, or on a free one when it is 0.
  explicit ScriptedOllama(int port = 0);
  int port() const { return server_->port(); }
  std::string URL() const { return server_->URL(); }
  void Push(ScriptedReply reply) { script_.Push(std::move(reply)); }
  // Drops the replies not asked for yet, for a session that was cut short on purpose; requests
  // after this get a note that the script has ended and fail nothing.
  void Abandon() {
    abandoned_ = true;
    while (script_.TryNext()) {
    }
  }
  // The bodies of the chat requests received so far.
  std::vector<nlohmann::json> ChatRequests() const;

 private:
  mivo::testing::Script<ScriptedReply> script_{"scripted Ollama server"};
  std::atomic<bool> abandoned_ = false;
  std::unique_ptr<mivo::testing::FakeHttpServer> server_;
};

}  // namespace mivo::e2e
