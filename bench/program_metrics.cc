// The program as a whole, in a real terminal against a local scripted model server: time until the
// screen is ready, resident memory when idle, CPU while idle and while a 2,000-token answer
// streams as fast as the server can send it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripted_ollama.h"
#include "shell.h"
#include "support/temp_dir.h"
#include "tmux_session.h"

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of a process, in seconds.
double CpuSeconds(const std::string& pid) {
  // The second field, the command name in parentheses, may itself hold spaces or parentheses, so
  // splitting starts after the last ')' and the space behind it. That makes f[0] the third field
  // of the line, and f[11] and f[12] the 14th and 15th, utime and stime. Both are in clock ticks:
  // at 100 ticks per second, 250 ticks become 2.5 s.
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Gives the rest of the line as the kernel wrote it, padding and unit included, for printing as it
// is; "?" when the process is gone or has no such line.
std::string RssKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return line.substr(6);
  }
  return "?";
}

}  // namespace

int main() {
  using mivo::e2e::Shell;
  using mivo::e2e::ShellQuote;
  mivo::testing::TempDir project;
  for (int i = 0; i < 20; ++i) {
    project.Write("docs/doc" + std::to_string(i) + ".md", "# Topic\nSome documentation text.\n");
  }
  mivo::e2e::ScriptedOllama model;
  // Typed into the shell as one line; the variables hold for this one command, so each launch has
  // to repeat them.
  std::string launch = "cd " + ShellQuote(project.path()) + " && OLLAMA_HOST=" + model.URL() +
                       " OLLAMA_MODEL=scripted OLLAMA_EMBED_MODEL=embed " + ShellQuote(MIVO_BINARY);
  mivo::e2e::TmuxSession tmux(120, 40);
  tmux.WaitForText("$");
  auto ready = [&] { return tmux.WaitForText("allow-edits: off"); };

  // Index the documentation once, through a first request.
  tmux.SendText(launch);
  tmux.SendKeys("Enter");
  ready();
  // Queued before the prompt is sent, so that the server has its answer ready when the request
  // comes.
  model.Push({.content = "indexed"});
  tmux.SendText("hello");
  tmux.SendKeys("Enter");
  tmux.WaitForText("indexed");
  tmux.SendText("/quit");
  tmux.SendKeys("Enter");
  tmux.WaitForText("$");

  std::vector<double> startups;
  for (int run = 0; run < 5; ++run) {
    // The previous run's screen stays in the terminal (no alternate screen): clear it first.
    tmux.SendText("clear");
    tmux.SendKeys("Enter");
    // Without this wait the previous run's status line would satisfy the wait below at once, and
    // the start would seem to take no time.
    tmux.WaitFor([](const std::string& s) { return s.find("allow-edits") == std::string::npos; });
    // The clock starts before the command is typed, so the figure includes tmux passing on the
    // keys and the shell starting the program.
    auto start = Clock::now();
    tmux.SendText(launch);
    tmux.SendKeys("Enter");
    tmux.WaitFor(
        [](const std::string& s) { return s.find("allow-edits: off") != std::string::npos; },
        nullptr, std::chrono::seconds(20));
    startups.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The fifth run is left open: the memory, idle and streaming figures below are taken from it.
    if (run < 4) {
      tmux.SendText("/quit");
      tmux.SendKeys("Enter");
      tmux.WaitForText("$");
    }
  }
  // With five sorted values, index 2 is the median and index 0 the minimum.
  std::sort(startups.begin(), startups.end());
  // The pane's own process is the shell; the program is its newest child.
  std::string shell_pid = tmux.Display("#{pane_pid}");
  std::string pid = Shell("pgrep -n -P " + shell_pid);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (pid.empty()) {
    std::fprintf(stderr, "mivo is not running; the screen shows:\n%s\n", tmux.Capture().c_str());
    return 1;
  }

  // Lets the work of starting up settle, so that it counts neither as idle memory nor as idle CPU.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string rss = RssKiB(pid);
  double idle_before = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double idle_cpu = CpuSeconds(pid) - idle_before;

  std::string answer;
  for (int i = 0; i < 2000; ++i) answer += "tok ";
  // Comes once, at the very end, so seeing it on the screen means that the whole answer has
  // arrived.
  answer += "END-OF-ANSWER";
  std::atomic<int64_t> request_arrived{0};  // steady-clock nanoseconds
  model.Push({.content = answer,
              .during = [&] { request_arrived = Clock::now().time_since_epoch().count(); }});
  // Read before the prompt is typed, so the CPU figure includes echoing it, while the wall time
  // starts at Enter.
  double stream_before = CpuSeconds(pid);
  tmux.SendText("stream please");
  auto stream_start = Clock::now();
  tmux.SendKeys("Enter");
  // The prompt does not contain these words, so the first match comes from the answer.
  tmux.WaitFor([](const std::string& s) { return s.find("tok tok") != std::string::npos; }, nullptr,
               std::chrono::seconds(60));
  double first_text_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - stream_start).count();
  tmux.WaitFor([](const std::string& s) { return s.find("END-OF-ANSWER") != std::string::npos; },
               nullptr, std::chrono::seconds(60));
  double stream_wall = std::chrono::duration<double>(Clock::now() - stream_start).count();
  // The callback stored bare ticks of the same steady clock; they are turned back into a time
  // point to subtract the moment of Enter.
  double request_ms = std::chrono::duration<double, std::milli>(
                          Clock::time_point(Clock::duration(request_arrived.load())) - stream_start)
                          .count();
  // Must be read before the program quits, as its /proc entry goes away with it.
  double stream_cpu = CpuSeconds(pid) - stream_before;
  tmux.SendText("/quit");
  tmux.SendKeys("Enter");

  std::printf(
      "time to ready screen (docs indexed, 5 runs, incl. tmux polling): median %.1f ms, "
      "min %.1f ms\n",
      startups[2], startups[0]);
  std::printf("resident memory when idle: %s\n", rss.c_str());
  std::printf("CPU while idle for 5 s: %.3f s\n", idle_cpu);
  std::printf("Enter to request at the server: %.1f ms\n", request_ms);
  std::printf("Enter to first text on screen (incl. tmux polling): %.1f ms\n", first_text_ms);
  std::printf("2,000-token answer: %.2f s wall, %.3f s CPU\n", stream_wall, stream_cpu);
  return 0;
}
