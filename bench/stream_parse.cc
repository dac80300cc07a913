// Throughput of the streamed-reply parsers (line splitting, server-sent events, JSON decoding and
// the delta callback) on recorded 10 MB streams of each kind, and the time a cancellation of a
// stalled request takes to end the call.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ai/chat_completion_stream.h"
#include "ai/openai.h"
#include "ai/responses_stream.h"
#include "net/line_splitter.h"
#include "net/sse.h"
#include "ollama/chat_stream_reader.h"
#include "ollama/client.h"

namespace {

// Builds three reply streams of a little over 10 MiB in memory, one for each wire format, and
// times how fast they pass in 16 KiB pieces through a line or event splitter into the matching
// reader, whose delta callback adds up the text sizes. A stream is built once, outside the timing;
// its reader and splitter are made anew in each iteration. The other two benchmarks run a client
// call on a second thread against a silent loopback server, cancel it, and report the time from
// the cancellation to the call's return.
constexpr size_t kStreamSize = 10 << 20;
// The size of the pieces curl hands over.
constexpr size_t kPiece = 16 << 10;

// Fragments of a model's answer as short as real tokens, escaped for JSON.
const char* const kTokens[] = {"The",      " function", " reads", " the",   " file",
                               " and",     " returns",  " its",   " lines", ".\\n",
                               "```go\\n", "func",      " main",  "()",     " {\\n"};

// Cycles through the 15 fragments by index, so the text is the same on every run: Token(16) is "
// function" again.
std::string Token(size_t i) { return kTokens[i % std::size(kTokens)]; }

// One JSON object per line. The size is tested before each append, so the loop passes 10 MiB by
// less than one line; the closing object comes on top.
std::string OllamaStream() {
  std::string s;
  for (size_t i = 0; s.size() < kStreamSize; ++i) {
    s += R"({"model":"qwen3-coder:30b","created_at":"2025-06-01T10:00:00.123456789Z","message":)"
         R"({"role":"assistant","content":")" +
         Token(i) + R"("},"done":false})" + "\n";
  }
  s += R"({"model":"qwen3-coder:30b","message":{"role":"assistant","content":""},"done":true,)"
       R"("total_duration":1,"prompt_eval_count":1,"eval_count":1})"
       "\n";
  return s;
}

std::string ResponsesStream() {
  std::string s;
  for (size_t i = 0; s.size() < kStreamSize; ++i) {
    s += "event: response.output_text.delta\ndata: "
         R"({"type":"response.output_text.delta","sequence_number":)" +
         std::to_string(i) +
         R"(,"item_id":"msg_68af2b1c3e","output_index":0,"content_index":0,"delta":")" + Token(i) +
         R"(","logprobs":[]})" + "\n\n";
  }
  s += "event: response.completed\ndata: "
       R"({"type":"response.completed","response":{"id":"resp_1","output":[],"usage":{}}})"
       "\n\n";
  return s;
}

std::string ChatStream() {
  std::string s;
  for (size_t i = 0; s.size() < kStreamSize; ++i) {
    s += R"(data: {"id":"chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT","object":"chat.completion.chunk",)"
         R"("created":1741569952,"model":"gpt-4.1","choices":[{"index":0,"delta":{"content":")" +
         Token(i) + R"("},"finish_reason":null}]})" + "\n\n";
  }
  s += "data: [DONE]\n\n";
  return s;
}

// Hands out views into the stream without copying; substr shortens the last one, so 40,000 bytes
// go out as 16,384, 16,384 and 7,232. A false from feed ends the loop silently, which is why
// callers check the reader afterwards.
template <typename FeedFn>
void FeedPieces(const std::string& stream, FeedFn feed) {
  for (size_t pos = 0; pos < stream.size(); pos += kPiece) {
    if (!feed(std::string_view(stream).substr(pos, kPiece))) break;
  }
}

void BM_OllamaLines(benchmark::State& state) {
  std::string stream = OllamaStream();
  mivo::CancelCtx ctx;
  for (auto _ : state) {
    size_t text = 0;
    mivo::ollama::OnDelta on_delta = [&](const std::string&, const std::string& t) {
      text += t.size();
    };
    mivo::ollama::ChatStreamReader reader(ctx, on_delta);
    mivo::net::LineSplitter lines;
    auto on_line = [&](std::string_view l) { return reader.Line(l); };
    FeedPieces(stream, [&](std::string_view p) {
      return lines.Feed(p, on_line) == mivo::net::LineSplitter::Status::kContinue;
    });
    // Without this check a parser that stopped early would look fast, as the byte count below
    // takes the whole stream as read in each iteration.
    if (!reader.done()) state.SkipWithError("stream not read to its end");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_OllamaLines)->Unit(benchmark::kMillisecond);

void BM_ResponsesEvents(benchmark::State& state) {
  std::string stream = ResponsesStream();
  for (auto _ : state) {
    size_t text = 0;
    mivo::ai::OnDelta on_delta = [&](const std::string&, const std::string& t) {
      text += t.size();
    };
    mivo::ai::ResponsesStreamReader reader(on_delta);
    mivo::net::SSEStream sse([&](const mivo::net::SSEEvent& e) { return reader.Event(e); });
    FeedPieces(stream, [&](std::string_view p) { return sse.Feed(p); });
    sse.Finish();
    if (!reader.completed()) state.SkipWithError("stream not read to its end");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ResponsesEvents)->Unit(benchmark::kMillisecond);

void BM_ChatCompletionChunks(benchmark::State& state) {
  std::string stream = ChatStream();
  for (auto _ : state) {
    size_t text = 0;
    mivo::ai::OnDelta on_delta = [&](const std::string&, const std::string& t) {
      text += t.size();
    };
    mivo::ai::ChatCompletionStreamReader reader(on_delta);
    mivo::net::SSEStream sse([&](const mivo::net::SSEEvent& e) { return reader.Event(e.data); });
    FeedPieces(stream, [&](std::string_view p) { return sse.Feed(p); });
    sse.Finish();
    if (reader.err()) state.SkipWithError(reader.err().Text().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ChatCompletionChunks)->Unit(benchmark::kMillisecond);

// A server that takes the request and never answers.
class StalledServer {
 public:
  StalledServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initialiser, so the kernel picks a free one; getsockname
    // then reads it back for URL().
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener_, 16);
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~StalledServer() { close(listener_); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Accepts one connection and reads until the request has arrived; returns the socket.
  int AcceptRequest() {
    int fd = accept(listener_, nullptr, nullptr);
    std::string got;
    char buf[4096];
    // The search covers everything received so far, so an end of headers split over two reads is
    // still found. The body may remain unread, and a closed or failed connection also ends the
    // loop.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, n);
    }
    return fd;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
};

// `call` runs on another thread and returns true only if it ended with the cancellation error.
template <typename Call>
void MeasureCancel(benchmark::State& state, Call call) {
  StalledServer server;
  for (auto _ : state) {
    mivo::CancelCtx ctx = mivo::CancelCtx().WithCancel();
    // Declared before the future, whose destructor waits for the thread: the thread uses this and
    // ctx by reference, so both must outlive it.
    std::atomic<int64_t> returned_ns{0};
    auto result = std::async(std::launch::async, [&] {
      bool cancelled = call(ctx, server.URL());
      // Taken on the thread that made the call, so the time to wake the main thread in
      // result.get() is not counted.
      returned_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      return cancelled;
    });
    // Waiting for the request first makes the cancellation hit a call that has sent its headers,
    // not one still connecting.
    int fd = server.AcceptRequest();
    auto cancel_at = std::chrono::steady_clock::now();
    ctx.Cancel();
    bool cancelled = result.get();
    // Closed only after the call has returned; closing sooner could end it by a lost connection
    // instead of the cancellation.
    close(fd);
    if (!cancelled) state.SkipWithError("the call did not end with the cancellation error");
    // Both are steady clock counts in nanoseconds: a difference of 250,000 becomes 0.00025 s,
    // shown as 250 us.
    double seconds = (returned_ns - cancel_at.time_since_epoch().count()) / 1e9;
    state.SetIterationTime(seconds);
  }
}

void BM_CancelStalledOllamaChat(benchmark::State& state) {
  MeasureCancel(state, [](const mivo::CancelCtx& ctx, const std::string& url) {
    auto r = mivo::ollama::ChatStream(ctx, url, "m", {{"user", "hi", {}, ""}}, {}, std::nullopt,
                                      nullptr);
    return !r && mivo::Is(r.error(), mivo::ErrCanceled);
  });
}
// With manual time the library reports the value given to SetIterationTime, not the loop's own
// time, which would include starting the thread and connecting.
BENCHMARK(BM_CancelStalledOllamaChat)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

void BM_CancelStalledResponses(benchmark::State& state) {
  MeasureCancel(state, [](const mivo::CancelCtx& ctx, const std::string& url) {
    auto r = mivo::ai::NewOpenAIBackend(url + "/v1/", "m")
                 ->ChatStream(ctx, {{"user", "hi", {}, ""}}, {}, std::nullopt, nullptr);
    return !r && mivo::Is(r.error(), mivo::ErrCanceled);
  });
}
BENCHMARK(BM_CancelStalledResponses)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
