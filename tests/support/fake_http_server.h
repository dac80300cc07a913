// An in-process HTTP server on 127.0.0.1 for tests of the model clients: records every request and
// answers through handlers that can stream a reply in pieces, with pauses, or stall until the
// server is stopped. Thread-safe.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mivo::testing {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;  // names compare case-insensitively

    bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
    std::string Header(const std::string& name) const;
  };

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on `port`, or on a free one when it is 0 (a server that comes back where it was).
  explicit FakeHttpServer(int port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  int port() const { return port_; }

  // Answers POST requests to `path` (a regular expression of httplib).
  void OnPost(const std::string& path, Handler handler);
  void OnGet(const std::string& path, Handler handler);
  void OnDelete(const std::string& path, Handler handler);
  // Every request received so far, in arrival order.
  std::vector<Request> Requests() const;

  // Sends `pieces` one after another as a chunked body, pausing between them.
  static void Stream(httplib::Response& res, const std::string& content_type,
                     std::vector<std::string> pieces,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // Sends `pieces` one after another as a chunked body, then drops the connection without ending
  // the body: a server or network that dies in the middle of a reply.
  static void StreamThenDrop(httplib::Response& res, const std::string& content_type,
                             std::vector<std::string> pieces);
  // Splits `text` at pseudo-random positions (fixed seed) into pieces of 1 to max_piece bytes.
  static std::vector<std::string> SplitRandomly(const std::string& text, size_t max_piece,
                                                unsigned seed = 1);

  // Blocks the calling handler until the server is being destroyed: a server that sends nothing.
  void Stall();
  // Sends `first` as a chunked body, then stalls without ending the body.
  void StreamThenStall(httplib::Response& res, const std::string& content_type, std::string first);
  // True once a handler has entered Stall (also through StreamThenStall); waits for it.
  void WaitUntilStalled();

 private:
  // The handler, recording each request before it answers.
  httplib::Server::Handler Recording(Handler handler);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  int stalled_ = 0;                // guarded by mu_
};

}  // namespace mivo::testing
