/*
 * Runs a program as a child and collects what it writes while the test goes on. The constructor
 * sets up the three streams, forks, and hands each pipe to a thread: readers append to strings
 * guarded by one mutex, a writer feeds the input. Out and Err may therefore be called at any
 * moment and give what has arrived so far. Wait reaps the child, joins the threads and keeps the
 * status for later calls.
 */
#include "mivo_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace mivo::e2e {

namespace {

void ReadAll(int fd, std::mutex& mu, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked only for the append, not during the blocking read, so Out and Err never wait for a
    // silent child.
    std::lock_guard lock(mu);
    into.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

MivoProcess::MivoProcess(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& dir, const std::vector<std::string>& env,
                         const std::string& input, Streams streams) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from holding spare pipe ends; its dup2 copies on 0 to 2 lack the
  // flag and survive exec. A stray copy of the input's writing end would hide the end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  if (streams.input_terminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
    int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) std::abort();
    ::close(in[0]);
    ::close(in[1]);
    in[0] = terminal;
    in[1] = master;
  }
  if (streams.output_closed) {
    ::close(out[0]);
    // Also tells the code below to start no output reader, so Out stays empty.
    out[0] = -1;
  }
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The test runner may block or ignore signals; the program starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    for (auto& e : env_copy) ::putenv(e.data());
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (out[0] >= 0) out_reader_ = std::jthread([this, fd = out[0]] { ReadAll(fd, mu_, out_); });
  err_reader_ = std::jthread([this, fd = err[0]] { ReadAll(fd, mu_, err_); });
  if (streams.keep_input_open || streams.input_terminal) {
    open_input_ = in[1];
    if (!streams.input_terminal && !input.empty()) {
      ssize_t n = ::write(open_input_, input.data(), input.size());
      (void)n;  // small enough for the pipe's buffer
    }
    return;
  }
  writer_ = std::jthread([fd = in[1], input] {
    ::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    // A write may take only part of the input; one that fails, as when the child has gone, ends
    // the loop.
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

MivoProcess::~MivoProcess() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

int MivoProcess::Wait() {
  if (status_ >= 0) return status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3, SIGKILL gives 128 + 9 = 137. Neither is negative, so -1 can mean "not
  // waited for yet".
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  if (open_input_ >= 0) ::close(open_input_);
  open_input_ = -1;
  if (writer_.joinable()) writer_.join();
  // Readers stop at end of file, so after these joins the collected text is complete.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

std::string MivoProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string MivoProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace mivo::e2e
