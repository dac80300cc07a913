// A scripted model server speaking the Ollama API ("/api/chat" streamed one JSON object per line,
// "/api/embed"): each chat request takes the next scripted reply. For driving the whole program.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace mivo::e2e {

struct ScriptedReply {
  std::string content;
  std::vector<std::pair<std::string, nlohmann::json>> calls;  // tool name, arguments
  std::chrono::milliseconds pause{0};                         // between streamed pieces
};

class ScriptedOllama {
 public:
  ScriptedOllama();
  std::string URL() const { return server_->URL(); }
  void Push(ScriptedReply reply);
  // The bodies of the chat requests received so far.
  std::vector<nlohmann::json> ChatRequests() const;

 private:
  std::unique_ptr<mivo::testing::FakeHttpServer> server_;
  mutable std::mutex mu_;
  std::deque<ScriptedReply> script_;  // guarded by mu_
};

}  // namespace mivo::e2e
