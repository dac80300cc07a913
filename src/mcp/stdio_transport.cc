#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/exit_status.h"
#include "core/log.h"
#include "core/reaped_child.h"
#include "core/text_format.h"
#include "mcp/server_environment.h"
#include "net/line_splitter.h"

extern char** environ;

namespace mivo::mcp {

namespace {

using net::LineSplitter;

// How long a server may take to end after SIGTERM before everything of it is killed.
constexpr std::chrono::milliseconds kTermGrace{1000};
// A line of the server's standard error beyond this is cut in the log.
constexpr size_t kMaxLogLine = 4096;

enum class ReadStatus { kOpen, kEnded, kStopped };

// Reads what `fd` has without waiting and hands complete lines to `on_line`.
ReadStatus ReadAvailable(int fd, LineSplitter& lines, const LineSplitter::OnLine& on_line) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      auto status = lines.Feed(std::string_view(buf, static_cast<size_t>(n)), on_line);
      if (status != LineSplitter::Status::kContinue) return ReadStatus::kStopped;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStatus::kOpen;
    return lines.Finish(on_line) == LineSplitter::Status::kContinue ? ReadStatus::kEnded
                                                                    : ReadStatus::kStopped;
  }
}

void Wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

bool MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

}  // namespace

StdioTransport::StdioTransport(std::string name, StdioCommand command)
    : name_(std::move(name)), command_(std::move(command)) {}

StdioTransport::~StdioTransport() { Close(); }

Error StdioTransport::Start(const CancelCtx& ctx, TransportHandlers handlers) {
  if (Error err = ctx.Err()) return err;
  handlers_ = std::move(handlers);
  UniqueFd in_read, out_write, err_write;
  if (!MakePipe(in_read, stdin_) || !MakePipe(stdout_, out_write) ||
      !MakePipe(stderr_, err_write)) {
    return Errorf("pipe: {}", std::strerror(errno));
  }
  auto child = ReapedChild::Start(command_.command, command_.args,
                                  {.stdin_fd = in_read.get(),
                                   .stdout_fd = out_write.get(),
                                   .stderr_fd = err_write.get(),
                                   .env = ServerEnvironment(environ, command_.env),
                                   .dir = command_.cwd,
                                   .term_grace = kTermGrace});
  if (!child) return child.error();
  child_ = std::move(*child);
  pid_ = child_->pid();
  for (int fd : {stdin_.get(), stdout_.get(), stderr_.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) {
    Error err = Errorf("eventfd: {}", std::strerror(errno));
    child_.reset();
    return err;
  }
  Logf("mcp {}: started {} (pid {})", name_, command_.command, pid_);
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  return {};
}

Error StdioTransport::Send(const CancelCtx& ctx, const Json& message) {
  if (Error err = ctx.Err()) return err;
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  {
    std::lock_guard lock(mu_);
    if (ended_) return end_reason_ ? end_reason_ : Error::New("connection closed");
    if (outbound_.size() + line.size() > kMaxMessage) {
      return Error::New("the server does not read its input");
    }
    outbound_ += line;
  }
  Wake(wake_.get());
  return {};
}

void StdioTransport::Close() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StdioTransport::Loop(std::stop_token stop) {
  // A server that closes its input must not take this process down with SIGPIPE: the write then
  // fails with EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::stop_callback wake(stop, [fd = wake_.get()] { Wake(fd); });

  Error why;  // set when the connection must end although the child still runs
  std::string last_words;
  LineSplitter out_lines(kMaxMessage);
  LineSplitter err_lines(kMaxLogLine);
  auto on_message_line = [&](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) return true;
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) {
      // A stray print of the server's (console.log on stdout) must not end the session.
      Logf("mcp {}: skipping a line of its output that is not JSON: {}", name_,
           Quote(Excerpt(line, 300)));
      return true;
    }
    if (message.is_array()) {
      for (Json& m : message) handlers_.on_message(std::move(m));
    } else {
      handlers_.on_message(std::move(message));
    }
    return true;
  };
  auto on_log_line = [&](std::string_view line) {
    if (line.empty()) return true;
    Logf("mcp {}: {}", name_, line);
    last_words = Excerpt(line, 300);
    return true;
  };
  auto read_stderr = [&] {
    if (stderr_.valid() &&
        ReadAvailable(stderr_.get(), err_lines, on_log_line) != ReadStatus::kOpen) {
      // A line too long for the log is dropped; the stream itself is finished.
      stderr_.Reset();
    }
  };

  std::string writing;  // taken from outbound_, partly written
  bool exited = false;
  // A server that closed its output or input is most likely exiting: give it a moment, so that
  // its exit status and last words tell the user why.
  Error closing_pipe;
  auto pipe_deadline = std::chrono::steady_clock::time_point::max();
  while (!why && !exited && !stop.stop_requested()) {
    if (writing.empty()) {
      std::lock_guard lock(mu_);
      writing.swap(outbound_);
    }
    int timeout = -1;
    if (closing_pipe) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          pipe_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        why = closing_pipe;
        break;
      }
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[5] = {{stdout_.get(), POLLIN, 0},
                     {stderr_.get(), POLLIN, 0},
                     {writing.empty() || closing_pipe ? -1 : stdin_.get(), POLLOUT, 0},
                     {wake_.get(), POLLIN, 0},
                     {child_->ended_fd(), POLLIN, 0}};
    if (::poll(fds, 5, timeout) < 0) {
      if (errno == EINTR) continue;
      why = Errorf("poll: {}", std::strerror(errno));
      break;
    }
    auto pipe_ended = [&](const char* what) {
      if (closing_pipe) return;
      closing_pipe = Error::New(what);
      pipe_deadline = std::chrono::steady_clock::now() + kTermGrace;
    };
    if (fds[3].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    if (fds[2].revents != 0) {
      ssize_t n = ::write(stdin_.get(), writing.data(), writing.size());
      if (n > 0) {
        writing.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        pipe_ended("closed its input");
      }
    }
    if (fds[0].revents != 0) {
      ReadStatus status = ReadAvailable(stdout_.get(), out_lines, on_message_line);
      if (status == ReadStatus::kEnded) {
        stdout_.Reset();
        pipe_ended("closed its output");
      }
      if (status == ReadStatus::kStopped && !why) {
        why = Errorf("wrote a message longer than {} bytes", kMaxMessage);
      }
    }
    if (fds[1].revents != 0) read_stderr();
    if (fds[4].revents != 0) exited = true;
  }
  if (exited) {
    // Whatever the child wrote before it exited still counts, its last words on stderr too.
    if (stdout_.valid()) ReadAvailable(stdout_.get(), out_lines, on_message_line);
    read_stderr();
  }
  bool closing = stop.stop_requested();
  Error status = EndChild(exited);
  read_stderr();
  Error reason;
  if (why) {
    reason = why;
  } else {
    reason = Errorf("exited ({})", status ? status.Text() : "exit status 0");
    // A server that ended by itself often said why on stderr; one killed by a signal did not.
    bool by_signal = status.Text().starts_with("signal: ");
    if (!by_signal && !last_words.empty()) {
      reason = Errorf("{}; its last message: {}", reason, last_words);
    }
  }
  Logf("mcp {}: ended: {}", name_, closing ? "closed by mivo" : reason.Text());
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    end_reason_ = reason;
  }
  if (!closing && handlers_.on_closed) handlers_.on_closed(reason);
}

Error StdioTransport::EndChild(bool exited) {
  stdin_.Reset();  // end of input: a well-behaved server ends by itself
  if (!exited) child_->Stop();
  return ExitStatusError(child_->Wait().status);
}

}  // namespace mivo::mcp
