// Helpers shared by the backend tests: recording callbacks and fake servers that stream replies
// the way the real servers do.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/backend.h"
#include "support/fake_http_server.h"

namespace mivo::ai {

struct Delta {
  std::string type, text;
  bool operator==(const Delta&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Delta& d) {
  return os << d.type << ":" << d.text;
}

// Records what a backend passes on: the fragments a reader sees in `deltas`, and apart from them
// the names that the fragments of tool calls come with, in `drafts`.
struct DeltaRecorder {
  std::vector<Delta> deltas;
  std::vector<std::string> drafts;
  OnDelta fn() {
    return [this](const std::string& t, const std::string& x) {
      if (t == "tool_call") {
        drafts.push_back(x);
      } else {
        deltas.push_back({t, x});
      }
    };
  }
};

// One server-sent event.
inline std::string SSE(const nlohmann::json& data, const std::string& event = "") {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

// Answers POST `path` with `body` as an event stream, cut at random positions and paced.
inline void ServeStream(testing::FakeHttpServer& server, const std::string& path, std::string body,
                        int status = 200) {
  server.OnPost(path, [body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (status != 200) {
      res.set_content(body, "application/json");
      return;
    }
    size_t max_piece = std::max<size_t>(9, body.size() / 50);
    testing::FakeHttpServer::Stream(res, "text/event-stream",
                                    testing::FakeHttpServer::SplitRandomly(body, max_piece),
                                    std::chrono::milliseconds(1));
  });
}

inline void ServeJSON(testing::FakeHttpServer& server, const std::string& path, std::string body,
                      int status = 200) {
  server.OnPost(path, [body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
}

// The URL of a server that is not running.
inline std::string NotRunningURL() {
  testing::FakeHttpServer gone;
  return gone.URL();
}

}  // namespace mivo::ai
