#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.h"
#include "tui/frame_writer.h"
#include "tui/input_decoder.h"
#include "tui/terminal.h"

namespace mivo::tui {
namespace {

using namespace std::chrono_literals;

// How long an ESC may wait for the rest of its sequence.
constexpr auto kEscapeWait = 50ms;
// How long the terminal may take to tell its background colour.
constexpr auto kBackgroundAnswerWait = 1s;

std::atomic<int> g_winch_fd{-1};
std::atomic<bool> g_winch{false};

void OnWinch(int) {
  g_winch = true;
  int fd = g_winch_fd.load();
  if (fd >= 0) {
    char b = 'w';
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  }
}

}  // namespace

// State shared with task threads; it outlives the Program while a task still holds it.
struct Program::Shared {
  int wake_read = -1;
  int wake_write = -1;
  std::mutex mu;
  std::deque<Msg> posted;  // guarded by mu
  bool closed = false;     // guarded by mu: the loop has ended, drop what arrives
  std::atomic<int> running{0};

  ~Shared() {
    if (wake_read >= 0) close(wake_read);
    if (wake_write >= 0) close(wake_write);
  }

  void Post(Msg msg) {
    std::lock_guard lock(mu);
    if (closed) return;
    posted.push_back(std::move(msg));
    char b = 'm';
    ssize_t ignored = write(wake_write, &b, 1);  // a full pipe already means "wake up"
    (void)ignored;
  }
};

Program::Program(Application& app, ProgramOptions options)
    : app_(app), options_(options), shared_(std::make_shared<Shared>()) {}

Program::~Program() = default;

int Program::RunningTasks() const { return shared_->running.load(); }

std::function<void(Msg)> Program::Poster() const {
  return [shared = shared_](Msg msg) { shared->Post(std::move(msg)); };
}

Error Program::Run() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return Errorf("tui: create wake-up pipe: {}", std::strerror(errno));
  shared_->wake_read = fds[0];
  shared_->wake_write = fds[1];

  auto term_or = Terminal::Open(options_.in_fd, options_.out_fd, options_.mouse);
  if (!term_or) return term_or.error();
  std::unique_ptr<Terminal> term = std::move(*term_or);

  SteadyClock steady;
  const Clock& clock = options_.clock ? *options_.clock : steady;
  TimerQueue timers(clock);
  InputDecoder decoder;
  FrameWriter writer;
  bool quit = false;
  Error result;

  g_winch_fd = shared_->wake_write;
  SetTerminalWakeFd(shared_->wake_write);
  struct sigaction sa {
  }, old_winch{};
  sa.sa_handler = OnWinch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &old_winch);

  // Terminals that do not know the question ignore it; a late answer is dropped, so the style
  // never changes under the user's eyes.
  std::optional<Clock::TimePoint> background_deadline;
  if (options_.query_background) {
    // The deadline counts from before the question leaves: an answer can never be timed from
    // a moment after it may already have come.
    background_deadline = clock.Now() + kBackgroundAnswerWait;
    if (Error err = term->Write("\x1b]11;?\x1b\\")) result = err;
  }
  auto accepts = [&](const Msg& m) {
    if (!std::holds_alternative<BackgroundColorMsg>(m)) return true;
    return background_deadline && clock.Now() <= *background_deadline;
  };

  auto [width, height] = term->Size();
  // Scroll what the terminal shows into its history, so the screen starts on a clean page.
  std::string start = "\x1b[" + std::to_string(height) + ";1H" + std::string(height, '\n');
  if (Error err = term->Write(start)) result = err;

  std::shared_ptr<Shared> shared = shared_;
  auto handle = [&](Cmds cmds) {
    for (Cmd& c : cmds) {
      switch (c.kind) {
        case Cmd::Kind::kQuit:
          quit = true;
          break;
        case Cmd::Kind::kRedraw:
          writer.Invalidate();
          break;
        case Cmd::Kind::kWrite:
          if (Error err = term->Write(c.bytes)) LogLine(err.Text());
          break;
        case Cmd::Kind::kTick:
          timers.Add(c.delay, std::move(c.fn));
          break;
        case Cmd::Kind::kTask:
          ++shared->running;
          std::thread([shared, fn = std::move(c.fn)] {
            // Nothing may escape a task thread; the task's own result says what went wrong.
            try {
              shared->Post(fn());
            } catch (const std::exception& e) {
              LogLine(std::string("tui: background task failed: ") + e.what());
            } catch (...) {
              LogLine("tui: background task failed");
            }
            --shared->running;
          }).detach();
          break;
      }
    }
  };
  auto update = [&](const Msg& msg) { handle(app_.Update(msg)); };

  update(WindowSizeMsg{width, height});
  handle(app_.Init());

  bool first_frame = true;
  while (!quit && !result) {
    if (Error err = term->Write(writer.Render(app_.View(), width, height))) {
      result = err;
      break;
    }
    if (std::exchange(first_frame, false) && options_.after_first_frame) {
      options_.after_first_frame();
    }
    auto wait = timers.TimeToNext();
    if (decoder.Pending())
      wait = std::min(wait.value_or(kEscapeWait), std::chrono::milliseconds(kEscapeWait));
    pollfd pfds[2] = {{term->InFd(), POLLIN, 0}, {shared_->wake_read, POLLIN, 0}};
    int n = poll(pfds, 2, wait ? static_cast<int>(wait->count()) : -1);
    if (n < 0 && errno != EINTR) {
      result = Errorf("tui: poll: {}", std::strerror(errno));
      break;
    }
    if (n > 0 && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t got = read(term->InFd(), buf, sizeof(buf));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        break;  // the terminal went away
      }
      if (got > 0) {
        for (Msg& m : decoder.Feed(std::string_view(buf, static_cast<size_t>(got)))) {
          if (accepts(m)) update(m);
          if (quit) break;
        }
      }
    } else if (decoder.Pending()) {
      for (Msg& m : decoder.Flush()) {
        if (accepts(m)) update(m);
      }
    }
    if (n > 0 && (pfds[1].revents & POLLIN)) {
      char buf[256];
      while (read(shared_->wake_read, buf, sizeof(buf)) > 0) {
      }
    }
    bool resumed = TakeTerminalResumed();
    if (g_winch.exchange(false) || resumed) {
      auto [w, h] = term->Size();
      width = w;
      height = h;
      writer.Invalidate();
      update(WindowSizeMsg{width, height});
    }
    std::deque<Msg> posted;
    {
      std::lock_guard lock(shared_->mu);
      posted.swap(shared_->posted);
    }
    for (Msg& m : posted) update(m);
    for (auto& fn : timers.PopDue()) update(fn());
  }

  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  g_winch_fd = -1;
  SetTerminalWakeFd(-1);
  sigaction(SIGWINCH, &old_winch, nullptr);
  if (!result)
    result = term->Write(writer.Render(app_.View(), width, height) + writer.Finish(height));
  term->Restore();
  return result;
}

}  // namespace mivo::tui
