#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace mivo::testing {

std::string FakeHttpServer::Request::Header(const std::string& name) const {
  // An absent header and one with an empty value both give "".
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

FakeHttpServer::FakeHttpServer(int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port;
  }
  // listen_after_bind blocks until the server stops, hence the thread. The port is bound before it
  // starts, so the port number is already known.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is only effective once the accept loop runs.
  while (!server_.is_running()) std::this_thread::yield();
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Stalled handlers are released before the server is stopped and joined, since the join would
    // otherwise wait for them forever. Setting the flag under the lock keeps a handler from
    // missing the wakeup between its check and its sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
}

std::string FakeHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

httplib::Server::Handler FakeHttpServer::Recording(Handler handler) {
  // Recorded here, not before routing: only here has the body been read.
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock is held only for the recording. A handler may call Stall, which takes the same
      // mutex and would deadlock if it were still held.
      std::lock_guard lock(mu_);
      requests_.push_back(Request{req.method, req.path, req.body, req.headers});
    }
    handler(req, res);
  };
}

void FakeHttpServer::OnPost(const std::string& path, Handler handler) {
  server_.Post(path, Recording(std::move(handler)));
}

void FakeHttpServer::OnGet(const std::string& path, Handler handler) {
  server_.Get(path, Recording(std::move(handler)));
}

void FakeHttpServer::OnDelete(const std::string& path, Handler handler) {
  server_.Delete(path, Recording(std::move(handler)));
}

std::vector<FakeHttpServer::Request> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can go through it while further requests arrive.
  return requests_;
}

void FakeHttpServer::Stream(httplib::Response& res, const std::string& content_type,
                            std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  // The provider runs after this function has returned, so the pieces and the position live on the
  // heap, shared by all copies of the lambda.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
  auto next = std::make_shared<size_t>(0);
  res.set_chunked_content_provider(content_type,
                                   [shared, next, pause](size_t, httplib::DataSink& sink) {
                                     if (*next >= shared->size()) {
                                       sink.done();
                                       return true;
                                     }
                                     // Pauses only between pieces: three pieces make two pauses,
                                     // with none before the first or after the last.
                                     if (*next > 0 && pause.count() > 0)
                                       std::this_thread::sleep_for(pause);
                                     const std::string& piece = (*shared)[(*next)++];
                                     return sink.write(piece.data(), piece.size());
                                   });
}

void FakeHttpServer::StreamThenDrop(httplib::Response& res, const std::string& content_type,
                                    std::vector<std::string> pieces) {
  auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
  auto next = std::make_shared<size_t>(0);
  res.set_chunked_content_provider(content_type, [shared, next](size_t, httplib::DataSink& sink) {
    if (*next >= shared->size()) return false;  // no last chunk: the connection just ends
    const std::string& piece = (*shared)[(*next)++];
    return sink.write(piece.data(), piece.size());
  });
}

std::vector<std::string> FakeHttpServer::SplitRandomly(const std::string& text, size_t max_piece,
                                                       unsigned seed) {
  // A fixed seed makes a split repeatable on the same library.
  std::mt19937 rng(seed);
  // The lower bound of 1 makes every round advance; max_piece must therefore be at least 1.
  std::uniform_int_distribution<size_t> len(1, max_piece);
  std::vector<std::string> pieces;
  for (size_t pos = 0; pos < text.size();) {
    // The last piece is cut to what is left: "hello" with drawn lengths 2 and 4 gives "he" and
    // "llo". Lengths are in bytes, so a multibyte character may be split.
    size_t n = std::min(len(rng), text.size() - pos);
    pieces.push_back(text.substr(pos, n));
    pos += n;
  }
  return pieces;
}

void FakeHttpServer::Stall() {
  std::unique_lock lock(mu_);
  // Never counted down, so WaitUntilStalled returns at once after the first stall. The wait below
  // releases the mutex, which lets the notified test go on.
  ++stalled_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return stopping_; });
}

void FakeHttpServer::StreamThenStall(httplib::Response& res, const std::string& content_type,
                                     std::string first) {
  auto sent = std::make_shared<bool>(false);
  res.set_chunked_content_provider(
      content_type, [this, sent, first = std::move(first)](size_t, httplib::DataSink& sink) {
        if (!*sent) {
          *sent = true;
          return sink.write(first.data(), first.size());
        }
        // Blocks until the destructor sets the flag; returning false then ends the reply without a
        // last chunk.
        Stall();
        return false;
      });
}

void FakeHttpServer::WaitUntilStalled() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stalled_ > 0; });
}

}  // namespace mivo::testing
