/*
 * Relays TCP connections on loopback to a target port, handing on each piece of data a fixed time
 * after it was read. An accept thread pairs a client with a new connection to the target and
 * starts a relay thread for the two. The relay keeps one queue per direction in a single poll
 * loop: send what is due, wait until the next piece is due or new data comes, queue what arrives.
 * Closing the stop pipe's write end breaks both loops before the destructor joins the threads.
 */
#include "sshfs/delay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <stdexcept>
#include <string>

namespace mivo::sshfs::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in LoopbackAddr(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Data read from one side, due at the other at `due`.
struct Piece {
  Clock::time_point due;
  std::string data;
};

}  // namespace

DelayProxy::DelayProxy(int target_port, std::chrono::milliseconds one_way)
    : target_port_(target_port), one_way_(one_way) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname writes it back into addr, where port_ is
  // read from.
  sockaddr_in addr = LoopbackAddr(0);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("proxy listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DelayProxy::~DelayProxy() {
  ::close(stop_pipe_[1]);  // wakes every poll below
  acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  for (std::thread& t : relays) t.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
}

void DelayProxy::AcceptLoop() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = LoopbackAddr(target_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, client, server] { Relay(client, server); });
  }
}

void DelayProxy::Relay(int client, int server) {
  const int sockets[2] = {client, server};
  std::deque<Piece> pending[2];  // pending[i]: read from sockets[i], for the other one
  std::array<char, 64 * 1024> buf;
  bool open[2] = {true, true};
  for (;;) {
    auto now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      // One delay for all pieces and a clock that never goes back keep each queue sorted by due
      // time, so checking the front is enough.
      while (!pending[i].empty() && pending[i].front().due <= now) {
        if (!SendAll(sockets[1 - i], pending[i].front().data)) open[0] = open[1] = false;
        pending[i].pop_front();
      }
      // A side that closed is closed at the other end once its data has arrived there.
      if (!open[i] && pending[i].empty()) ::shutdown(sockets[1 - i], SHUT_WR);
    }
    if (!open[0] && !open[1] && pending[0].empty() && pending[1].empty()) break;
    int timeout = -1;
    for (int i = 0; i < 2; ++i) {
      if (pending[i].empty()) continue;
      // Rounded up, so 29.4 ms left gives 30; rounding down would wake poll early and spin on a
      // timeout of 0 for the last fraction. Pieces due in 30 ms one way and 5 ms the other give a
      // timeout of 5. With nothing queued it stays -1, which waits without limit.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending[i].front().due - now);
      int ms = static_cast<int>(std::max<int64_t>(0, wait.count()));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    // poll skips negative descriptors. A side at end of stream would otherwise stay readable and
    // make poll return at once, over and over.
    std::array<pollfd, 3> fds{{{open[0] ? client : -1, POLLIN, 0},
                               {open[1] ? server : -1, POLLIN, 0},
                               {stop_pipe_[0], POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(sockets[i], buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Only reading from this side ends; the other direction goes on, and what is already
        // queued still goes out when due.
        open[i] = false;
        continue;
      }
      // The delay runs from the moment of reading, so it does not add up over a burst: at 50 ms,
      // pieces read at 0 and 10 ms are due at 50 and 60.
      pending[i].push_back(
          {Clock::now() + one_way_, std::string(buf.data(), static_cast<size_t>(n))});
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace mivo::sshfs::testing
