/*
 * Relays TCP connections on loopback to a target port and drops one at a chosen piece of data. The
 * constructor listens before it starts the accept thread, which connects to the target for a new
 * client and hands the socket pair to a relay thread. Relays ask CountStep before forwarding, so
 * the step count and the pending cut are shared by all connections under mu_. Closing the stop
 * pipe's write end breaks both loops, and the destructor then joins the threads.
 */
#include "sshfs/cutting_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace mivo::sshfs::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default would end the test process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

CuttingProxy::CuttingProxy(int target_port) : target_port_(target_port) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("proxy listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

CuttingProxy::~CuttingProxy() {
  ::close(stop_pipe_[1]);  // wakes every poll below
  // The acceptor goes first, so no relay can be added after the swap. The relays are joined
  // without mu_ held, because one waiting in CountStep needs it to finish.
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

int CuttingProxy::Steps() {
  std::lock_guard lock(mu_);
  return steps_;
}

void CuttingProxy::CutAtStep(int n) {
  std::lock_guard lock(mu_);
  steps_until_cut_ = n;
}

int CuttingProxy::Cuts() {
  std::lock_guard lock(mu_);
  return cuts_;
}

bool CuttingProxy::CountStep() {
  std::lock_guard lock(mu_);
  ++steps_;
  // After CutAtStep(2) the first piece takes the counter to 1 and is relayed; the second takes it
  // to 0 and is cut. At 0 the test short-circuits, so one call gives at most one cut. The cut
  // piece counts in steps_ too.
  if (steps_until_cut_ > 0 && --steps_until_cut_ == 0) {
    ++cuts_;
    return true;
  }
  return false;
}

void CuttingProxy::AcceptLoop() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Closing the pipe's write end raises POLLHUP, which poll reports though only POLLIN was asked
    // for.
    if (fds[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(target_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    // Each write of one side reaches the other as soon as possible, as its own piece.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, client, server] { Relay(client, server); });
  }
}

void CuttingProxy::Relay(int client, int server) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    std::array<pollfd, 3> fds{
        {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      int from = fds[i].fd;
      int to = from == client ? server : client;
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // The order matters: end of stream or a read error is not counted as a step, and counting
      // comes before the write so that a cut piece does not reach the other side.
      done = n <= 0 || CountStep() || !WriteAll(to, buf.data(), static_cast<size_t>(n));
    }
    if (done) break;
  }
  ::close(client);
  ::close(server);
}

}  // namespace mivo::sshfs::testing
