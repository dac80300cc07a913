// Enter to answer: the real mivo binary on a pseudo-terminal of 120x40 (read as the program
// writes, with no polling in between), against the tests' scripted Ollama server sending a
// 2,000-token answer as fast as it can. For each request: Enter to the request at the server,
// Enter to the answer's first text on the terminal, Enter to the whole answer on it. Beside it,
// the floor: a raw client sending a request straight to the same server and waiting for the
// first piece of the answer.
//
// usage: bench_response_latency [requests]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mivo_process.h"
#include "pty_program.h"
#include "scripted_ollama.h"
#include "support/temp_dir.h"

namespace {

using mivo::bench::Clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// A raw client: one chat request on a new connection to 127.0.0.1:port; milliseconds from
// sending it to the first piece of answer text, or a negative number when none came.
double RawFirstText(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const std::string body =
      R"({"model":"scripted","messages":[{"role":"user","content":"hi"}],"stream":true})";
  const std::string request = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  auto start = Clock::now();
  double first = -1;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (first < 0 && got.find(R"("content":"w)") != std::string::npos) first = Ms(Clock::now() - start);
    }
  }
  ::close(fd);
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20;
  mivo::testing::TempDir project;
  for (int i = 0; i < 20; ++i) {
    project.Write("docs/doc" + std::to_string(i) + ".md", "# Topic\nSome documentation text.\n");
  }
  mivo::testing::TempDir state;
  mivo::e2e::ScriptedOllama model;
  std::vector<std::string> env = {"OLLAMA_HOST=" + model.URL(), "OLLAMA_MODEL=scripted",
                                  "OLLAMA_EMBED_MODEL=embed", "XDG_STATE_HOME=" + state.path()};

  // Index the documentation once, so that requests do not wait for it.
  model.Push({.content = "indexed"});
  {
    mivo::e2e::MivoProcess first(MIVO_BINARY, {"-p", "hello"}, project.path(), env);
    if (first.Wait() != 0) {
      std::fprintf(stderr, "the indexing run failed: %s\n", first.Err().c_str());
      return 1;
    }
  }

  mivo::bench::PtyProgram program(MIVO_BINARY, project.path(), env);
  auto deadline = [] { return Clock::now() + std::chrono::seconds(30); };
  auto shows = [](std::string text) {
    return [text](const std::string& screen) { return screen.find(text) != std::string::npos; };
  };
  if (!program.started() || !program.ReadUntil(0, shows("allow-edits: off"), deadline())) {
    std::fprintf(stderr, "no ready screen; the terminal got:\n%s\n", program.Text().c_str());
    return 1;
  }

  std::vector<double> to_request, to_first_text, to_whole, floor;
  for (int run = -1; run < requests; ++run) {  // the first, unmeasured, warms everything up
    // The answer's words are its own, so that the first of them on the terminal marks its first
    // text, whatever part of the answer the screen shows first (text arrives faster than frames).
    char word[8];
    std::snprintf(word, sizeof word, "w%02d", (run + 100) % 100);
    const std::string last_words = "end-of-answer-" + std::to_string(run);
    std::string answer;
    for (int i = 0; i < 2000; ++i) answer += std::string(word) + " ";
    answer += last_words;
    std::atomic<int64_t> arrived{0};  // steady-clock ticks
    model.Push({.content = answer, .during = [&] {
                  arrived = Clock::now().time_since_epoch().count();
                }});
    // Typed a moment before Enter, so that Enter alone is timed.
    const std::string question = "question " + std::to_string(run);
    if (!program.Write(question)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t mark = program.Mark();
    auto enter = Clock::now();
    program.Write("\r");
    if (!program.ReadUntil(mark, shows(word), deadline())) {
      std::string text = program.Text();
      std::fprintf(stderr, "no answer to %s; the terminal's last output:\n%s\n", question.c_str(),
                   text.substr(text.size() - std::min<size_t>(text.size(), 3000)).c_str());
      return 1;
    }
    auto first_text = Clock::now();
    if (!program.ReadUntil(mark, shows(last_words), deadline())) {
      std::fprintf(stderr, "the answer never ended on the screen\n");
      return 1;
    }
    auto whole = Clock::now();
    model.Push({.content = answer});
    double raw = RawFirstText(model.port());
    if (run < 0) continue;
    to_request.push_back(Ms(Clock::time_point(Clock::duration(arrived.load())) - enter));
    to_first_text.push_back(Ms(first_text - enter));
    to_whole.push_back(Ms(whole - enter));
    floor.push_back(raw);
  }
  if (program.Quit(deadline()) < 0) {
    std::fprintf(stderr, "the program did not quit\n");
    return 1;
  }
  auto report = [](const char* what, const std::vector<double>& v) {
    std::printf("%-40s median %7.1f ms   min %7.1f ms\n", what, Median(v), Min(v));
  };
  std::printf("%d requests, 2,000-token answers:\n", requests);
  report("Enter to request at the server", to_request);
  report("Enter to first text on the terminal", to_first_text);
  report("Enter to whole answer on the terminal", to_whole);
  report("floor: raw client, request to first text", floor);
  return 0;
}
