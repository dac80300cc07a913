// Start to ready: the real mivo binary on a pseudo-terminal of 120x40, in a project whose docs
// were indexed by an earlier run. The clock stops when the first complete frame (the status line)
// has come out of the terminal; the CPU the program spent by then is read from the kernel's
// per-thread run times at that moment. The program is then asked to quit, and the CPU of the
// whole run, start to exit, is taken from wait4 as a cross-check.
//
// usage: bench_startup_ready [runs] [mivo binary...]
// With several binaries the runs alternate between them, so each gets the same machine load.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mivo_process.h"
#include "scripted_ollama.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The status line is the last thing of a frame to be drawn.
constexpr const char* kReadyText = "allow-edits: off";

// The terminal's text with escape sequences left out, so a styled word still reads as one.
std::string PlainText(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\x1b') {
      text += raw[i];
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '[') {  // CSI: ends with a byte in @..~
      i += 2;
      while (i < raw.size() && (raw[i] < '@' || raw[i] > '~')) ++i;
    } else if (i + 1 < raw.size() && raw[i + 1] == ']') {  // OSC: ends with BEL or ESC backslash
      i += 2;
      while (i < raw.size() && raw[i] != '\a' && !(raw[i] == '\x1b')) ++i;
      if (i < raw.size() && raw[i] == '\x1b') ++i;
    } else {
      ++i;
    }
  }
  return text;
}

// Time on a CPU of all live threads of `pid`, in milliseconds, from the scheduler's statistics.
double ThreadsCpuMs(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      double run = 0;
      if (in >> run) ns += run;
    }
    ::closedir(d);
  }
  return ns / 1e6;
}

struct Sample {
  double wall_ms = 0;       // start to the first complete frame
  double cpu_ready_ms = 0;  // CPU of the program's threads at that moment
  double cpu_total_ms = 0;  // CPU of the whole run, start to exit after an immediate quit
};

// One start of `binary` in `dir` on a fresh pseudo-terminal. Returns false with a message when
// the program never became ready or did not end.
bool StartOnce(const std::string& binary, const std::string& dir,
               const std::vector<std::string>& env, Sample& sample, std::string& failure) {
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  int master = -1;
  auto start = Clock::now();
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    failure = std::string("forkpty: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::setenv("TERM", "xterm-256color", 1);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string raw;
  bool ready = false;
  auto deadline = start + std::chrono::seconds(20);
  while (!ready && Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (PlainText(raw).find(kReadyText) != std::string::npos) {
      sample.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      sample.cpu_ready_ms = ThreadsCpuMs(pid);
      ready = true;
    }
  }
  if (!ready) {
    failure = "no ready screen; the terminal got:\n" + PlainText(raw);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return false;
  }
  const char quit = 0x11;  // ctrl+q
  ssize_t ignored = ::write(master, &quit, 1);
  (void)ignored;
  // Keep reading, so the program never blocks on a full terminal while it leaves.
  int status = 0;
  rusage usage{};
  for (;;) {
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char buf[65536];
      if (::read(master, buf, sizeof buf) <= 0) {
        ::wait4(pid, &status, 0, &usage);
        break;
      }
    }
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      failure = "the program did not quit";
      ::close(master);
      return false;
    }
  }
  ::close(master);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  sample.cpu_total_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<std::string> binaries;
  for (int i = 2; i < argc; ++i) {
    // The program is started in the project directory: a relative name would not be found there.
    char* absolute = ::realpath(argv[i], nullptr);
    if (absolute == nullptr) {
      std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(errno));
      return 2;
    }
    binaries.push_back(absolute);
    std::free(absolute);
  }
  if (binaries.empty()) binaries.push_back(MIVO_BINARY);

  mivo::testing::TempDir project;
  for (int i = 0; i < 20; ++i) {
    project.Write("docs/doc" + std::to_string(i) + ".md", "# Topic\nSome documentation text.\n");
  }
  project.Write("README.md", "# Project\nWhat it is.\n");
  mivo::testing::TempDir state;
  mivo::e2e::ScriptedOllama model;
  std::vector<std::string> env = {"OLLAMA_HOST=" + model.URL(), "OLLAMA_MODEL=scripted",
                                  "OLLAMA_EMBED_MODEL=embed", "XDG_STATE_HOME=" + state.path()};

  // Index the documentation once, through a first request; every later start finds it indexed.
  model.Push({.content = "indexed"});
  {
    mivo::e2e::MivoProcess first(binaries[0], {"-p", "hello"}, project.path(), env);
    if (first.Wait() != 0) {
      std::fprintf(stderr, "the indexing run failed: %s\n", first.Err().c_str());
      return 1;
    }
  }

  std::vector<std::vector<Sample>> samples(binaries.size());
  // One start of each first, unmeasured, so every binary starts from a warm page cache.
  for (int run = -1; run < runs; ++run) {
    for (size_t b = 0; b < binaries.size(); ++b) {
      Sample s;
      std::string failure;
      if (!StartOnce(binaries[b], project.path(), env, s, failure)) {
        std::fprintf(stderr, "%s: %s\n", binaries[b].c_str(), failure.c_str());
        return 1;
      }
      if (run >= 0) samples[b].push_back(s);
    }
  }
  for (size_t b = 0; b < binaries.size(); ++b) {
    std::vector<double> wall, cpu_ready, cpu_total;
    for (const Sample& s : samples[b]) {
      wall.push_back(s.wall_ms);
      cpu_ready.push_back(s.cpu_ready_ms);
      cpu_total.push_back(s.cpu_total_ms);
    }
    std::printf(
        "%s\n  start to ready (docs indexed, %d runs): wall median %.1f ms, min %.1f ms; "
        "CPU at ready median %.1f ms, min %.1f ms; CPU start to exit median %.1f ms\n",
        binaries[b].c_str(), runs, Median(wall), Min(wall), Median(cpu_ready), Min(cpu_ready),
        Median(cpu_total));
  }
  return 0;
}
