/*
 * Runs a tiny HTTP server on the loopback interface that catches the one redirect ending a browser
 * login. Open binds the socket, RedirectUri gives the address to hand to the authorization server,
 * and Wait serves one connection after another until one asks for the callback path. Wait hands
 * back the query unchecked, so comparing the state and looking for an error is left to its caller.
 */
#include "mcp/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcp/oauth_encoding.h"

namespace mivo::mcp {

namespace {

// A request line and headers longer than this are no browser's redirect.
constexpr size_t kMaxRequest = 16 * 1024;

void Reply(int fd, const char* status, const std::string& body) {
  std::string reply = std::string("HTTP/1.1 ") + status +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL makes a browser that already hung up a failed send instead of a SIGPIPE that
  // would end the process.
  [[maybe_unused]] ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// The target of the request's first line ("GET /callback?code=... HTTP/1.1"), or "".
std::string RequestTarget(const std::string& head) {
  if (!head.starts_with("GET ")) return "";
  size_t end = head.find(' ', 4);
  return end == std::string::npos ? "" : head.substr(4, end - 4);
}

}  // namespace

std::expected<LoopbackListener, Error> LoopbackListener::Open() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads the choice back into addr.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return std::unexpected(Errorf("listening on 127.0.0.1: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return LoopbackListener(std::move(fd), ntohs(addr.sin_port));
}

std::string LoopbackListener::RedirectUri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/callback";
}

std::expected<std::map<std::string, std::string>, Error> LoopbackListener::Wait(
    const CancelCtx& ctx) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(Errorf("eventfd: {}", std::strerror(errno)));
  // Runs at once if ctx was already cancelled. It is declared after wake and so destroyed first,
  // which keeps the descriptor open for as long as the callback may write to it.
  std::stop_callback on_cancel(ctx.StopToken(), [fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  auto wait_readable = [&](int fd) -> Error {
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Errorf("poll: {}", std::strerror(errno));
      }
      // Cancellation is looked at before the socket. Nobody reads the eventfd, so once written it
      // stays readable and ends later waits too.
      if (fds[1].revents != 0 || ctx.Done()) return ctx.Err() ? ctx.Err() : ErrCanceled;
      if (fds[0].revents != 0) return {};
    }
  };
  while (true) {
    if (Error err = wait_readable(fd_.get())) return std::unexpected(err);
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequest) {
      if (Error err = wait_readable(conn.get())) return std::unexpected(err);
      char buf[4096];
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      // A peer that closes or fails ends the reading; whatever arrived is still parsed, and an
      // incomplete request line gives an empty target and a 404.
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string target = RequestTarget(head);
    std::string_view path = target;
    std::string_view query;
    // "/callback?code=a&state=b" splits into the path "/callback" and the query "code=a&state=b".
    if (size_t q = path.find('?'); q != std::string_view::npos) {
      query = path.substr(q + 1);
      path = path.substr(0, q);
    }
    // Browsers also ask for things like /favicon.ico; such a request must not use up the wait.
    if (path != "/callback") {
      Reply(conn.get(), "404 Not Found", "<p>Not found.</p>");
      continue;
    }
    auto params = ParseQuery(query);
    Reply(conn.get(), "200 OK",
          params.contains("code")
              ? "<p>Mivo is signed in. You can close this window.</p>"
              : "<p>Mivo was not signed in. You can close this window and look at Mivo.</p>");
    return params;
  }
}

}  // namespace mivo::mcp
