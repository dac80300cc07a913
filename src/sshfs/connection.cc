#include "sshfs/connection.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stop_token>

#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "sshfs/auth.h"

namespace mivo::sshfs {

const Error ErrConnectionLost = Error::New("ssh connection lost");
const Error ErrConnectionClosed = Error::New("ssh connection closed");
const Error ErrHostKeyUnknown = Error::New("host key is not known");
const Error ErrHostKeyChanged = Error::New("host key has changed");

namespace {

constexpr std::chrono::seconds kDefaultConnectTimeout{10};
constexpr std::chrono::milliseconds kFlushTimeout{10000};

// libssh's own diagnostics go to the log, never to the terminal.
void LogFromLibssh(int priority, const char* function, const char* buffer, void*) {
  Logf("libssh: {}", buffer == nullptr ? "" : buffer);
}

void RouteLibsshLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_set_log_callback(LogFromLibssh);
    ssh_set_log_level(SSH_LOG_WARN);
  });
}

struct HostPort {
  std::string host;
  int port = 22;
};

std::expected<int, Error> ParsePort(std::string_view text, const std::string& addr) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
    return std::unexpected(Errorf("address {}: invalid port", addr));
  }
  return port;
}

// "host:port" or "[v6]:port"; an address without a port gets 22.
std::expected<HostPort, Error> SplitAddress(const std::string& addr) {
  std::string host;
  std::string_view port_text;
  bool has_port = false;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      host = addr.substr(1, close - 1);
      port_text = std::string_view(addr).substr(close + 2);
      has_port = true;
    } else if (close == addr.size() - 1) {
      host = addr.substr(1, close - 1);
    } else {
      return std::unexpected(Errorf("address {}: malformed", addr));
    }
  } else if (std::count(addr.begin(), addr.end(), ':') == 1) {
    size_t colon = addr.find(':');
    host = addr.substr(0, colon);
    port_text = std::string_view(addr).substr(colon + 1);
    has_port = true;
  } else {
    host = addr;  // a name, or a bare IPv6 address
  }
  if (host.empty() || host.find_first_of("[]") != std::string::npos) {
    return std::unexpected(Errorf("address {}: malformed", addr));
  }
  HostPort hp{host, 22};
  if (has_port) {
    auto port = ParsePort(port_text, addr);
    if (!port) return std::unexpected(port.error());
    hp.port = *port;
  }
  return hp;
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

std::expected<HostKeyInfo, Error> ServerKeyInfo(ssh_session s, const HostPort& hp) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) {
    return std::unexpected(Errorf("ssh: no host key from server: {}", ssh_get_error(s)));
  }
  HostKeyInfo info;
  info.host = hp.host;
  info.port = hp.port;
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  info.key_type = type == nullptr ? "" : type;
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (fp != nullptr) {
      info.fingerprint = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64 != nullptr) {
    info.public_key = b64;
    ssh_string_free_char(b64);
  }
  ssh_key_free(key);
  return info;
}

Error VerifyKnownHost(ssh_session s, const HostKeyInfo& info, const std::string& known_hosts) {
  std::string name = info.port == 22 ? info.host : fmt::format("[{}]:{}", info.host, info.port);
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return Errorf(
          "ssh: host key verification failed: the {} key of {} ({}) differs from the one recorded "
          "in {}; someone may be intercepting the connection: {}",
          info.key_type, name, info.fingerprint, known_hosts, ErrHostKeyChanged);
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return Errorf(
          "ssh: host key verification failed: {} is not in {} (its {} key is {}); check the "
          "fingerprint and add the key to connect: {}",
          name, known_hosts, info.key_type, info.fingerprint, ErrHostKeyUnknown);
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Errorf("ssh: host key verification failed: {}", ssh_get_error(s));
  }
}

Error Authenticate(ssh_session s, const std::string& user, const std::vector<AuthMethod>& methods) {
  std::vector<std::string> tried;
  for (const AuthMethod& m : methods) {
    tried.push_back(m.Name());
    int rc = m.kind == AuthMethod::Kind::kPublicKey
                 ? ssh_userauth_publickey(s, nullptr, m.signer->key())
                 : ssh_userauth_password(s, nullptr, m.password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return Errorf("ssh: authentication failed: {}", ssh_get_error(s));
  }
  std::string list;
  for (const std::string& t : tried) list += (list.empty() ? "" : " ") + t;
  return Errorf(
      "ssh: unable to authenticate as {}, attempted methods [{}], no supported methods "
      "remain",
      user, list);
}

class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void Ring() const { Ring(fd_); }
  static void Ring(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
  }

 private:
  int fd_;
};

// What a command's channel received. libssh fills it through callbacks from whichever thread is
// handling packets, always under the connection's lock.
struct ExecState {
  std::string output;  // stdout and stderr as they arrived
  bool eof = false;
  bool closed = false;
  int exit_status = -1;
  std::string exit_signal;
};

int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
  static_cast<ExecState*>(userdata)->output.append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}

void OnEof(ssh_session, ssh_channel, void* userdata) {
  static_cast<ExecState*>(userdata)->eof = true;
}

void OnClose(ssh_session, ssh_channel, void* userdata) {
  static_cast<ExecState*>(userdata)->closed = true;
}

void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ExecState*>(userdata)->exit_status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  static_cast<ExecState*>(userdata)->exit_signal = signal == nullptr ? "" : signal;
}

// Frees a command's channel. libssh keeps a channel until the server confirms the close, so the
// callbacks, which point into the caller's stack, are detached first.
void ReleaseChannel(ssh_channel ch, ssh_channel_callbacks cb) {
  ssh_remove_channel_callbacks(ch, cb);
  ssh_channel_free(ch);
}

bool SocketReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) > 0;
}

// Handles whatever packets have arrived for the command, without waiting.
void PumpPackets(ssh_session session, ssh_channel ch, const ExecState& state) {
  // libssh reads a few kilobytes per call; keep going while the socket has more, within bounds
  // so that other threads get their turn.
  for (int i = 0; i < 64; ++i) {
    if (!state.eof) {
      ssh_channel_poll(ch, 0);
    } else if (state.exit_status < 0 && !state.closed) {
      // After the end of data ssh_channel_poll no longer reads; the exit-status query does, and
      // in non-blocking mode it returns at once.
      ssh_set_blocking(session, 0);
      ssh_channel_get_exit_status(ch);
      ssh_set_blocking(session, 1);
    } else {
      break;
    }
    if (!SocketReadable(ssh_get_fd(session))) break;
  }
  // Handling data may queue window adjustments without sending them; unsent, the server would
  // wait for window space while this thread waits for data.
  ssh_blocking_flush(session, static_cast<int>(kFlushTimeout.count()));
}

}  // namespace

Connection::Lease::Lease(Connection& conn, int waiter)
    : conn_(conn), waiter_(waiter), lock_(conn.mu_) {}

Connection::Lease::~Lease() {
  lock_.unlock();
  conn_.WakeWaiters(waiter_);
}

Error Connection::Lease::Unusable() const {
  if (conn_.closed_) return ErrConnectionClosed;
  return conn_.lost_;
}

Error Connection::Lease::CheckLost() {
  if (conn_.lost_) return conn_.lost_;
  if (conn_.session_ == nullptr) return ErrConnectionClosed;
  int status = ssh_get_status(conn_.session_);
  if (ssh_is_connected(conn_.session_) && (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) {
    return {};
  }
  std::string why = ssh_get_error(conn_.session_);
  if (why.empty()) why = "disconnected";
  conn_.lost_ = Errorf("{}: {}", ErrConnectionLost, why);
  return conn_.lost_;
}

std::expected<std::shared_ptr<Connection>, Error> Connection::Dial(const SSHConfig& cfg) {
  RouteLibsshLog();
  auto hp = SplitAddress(cfg.Host);
  if (!hp) return std::unexpected(hp.error());
  auto methods = sshAuthMethods(cfg);
  if (!methods) return std::unexpected(methods.error());
  auto home = UserHomeDir();
  if (!home && !cfg.HostKeyCallback) return std::unexpected(home.error());
  std::string known_hosts = home ? PathJoin({*home, ".ssh", "known_hosts"}) : "";

  ssh_session s = ssh_new();
  if (s == nullptr) return std::unexpected(Error::New("ssh: cannot create a session"));
  std::unique_ptr<ssh_session_struct, void (*)(ssh_session)> owner(s, ssh_free);

  auto timeout = cfg.Timeout.count() > 0
                     ? std::chrono::duration_cast<std::chrono::microseconds>(cfg.Timeout)
                     : std::chrono::microseconds(kDefaultConnectTimeout);
  long timeout_sec = static_cast<long>(timeout.count() / 1000000);
  long timeout_usec = static_cast<long>(timeout.count() % 1000000);
  int port = hp->port;
  // Our own reader resolved the user's configuration; libssh must not apply it a second time.
  bool process_config = false;
  if (ssh_options_set(s, SSH_OPTIONS_HOST, hp->host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, cfg.User.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_sec) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &timeout_usec) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
      (!known_hosts.empty() &&
       ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK)) {
    return std::unexpected(Errorf("ssh: {}", ssh_get_error(s)));
  }
  if (ssh_connect(s) != SSH_OK) {
    return std::unexpected(Errorf("ssh: connect to {}: {}", cfg.Host, ssh_get_error(s)));
  }
  auto info = ServerKeyInfo(s, *hp);
  Error key_err = !info                 ? info.error()
                  : cfg.HostKeyCallback ? cfg.HostKeyCallback(*info)
                                        : VerifyKnownHost(s, *info, known_hosts);
  if (!key_err) key_err = Authenticate(s, cfg.User, *methods);
  if (key_err) {
    ssh_disconnect(s);
    return std::unexpected(key_err);
  }
  std::shared_ptr<Connection> conn(new Connection());
  conn->session_ = owner.release();
  conn->remote_addr_ = PeerAddress(ssh_get_fd(conn->session_));
  return conn;
}

Connection::~Connection() { Close(); }

void Connection::WakeWaiters(int except) {
  std::lock_guard lock(waiters_mu_);
  for (int fd : waiters_) {
    if (fd != except) EventFd::Ring(fd);
  }
}

Error Connection::StartSftp(const std::string& exec_line) {
  Lease lease(*this);
  if (Error err = lease.Unusable()) return err;
  if (exec_line.empty()) {
    sftp_session sftp = sftp_new(session_);
    if (sftp == nullptr) return Errorf("sftp: {}", ssh_get_error(session_));
    if (sftp_init(sftp) != SSH_OK) {
      Error err = Errorf("sftp: {}", ssh_get_error(session_));
      sftp_free(sftp);
      return err;
    }
    sftp_ = sftp;
    return {};
  }
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) return Errorf("sftp: {}", ssh_get_error(session_));
  // The helper's standard error is taken off the channel as it arrives and logged: left in the
  // channel, libssh would never see the end of the channel and SFTP reads would wait forever.
  helper_callbacks_ = std::make_unique<ssh_channel_callbacks_struct>();
  *helper_callbacks_ = {};
  ssh_callbacks_init(helper_callbacks_.get());
  helper_callbacks_->userdata = this;
  helper_callbacks_->channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len,
                                                int is_stderr, void* userdata) -> int {
    if (is_stderr == 0) return 0;  // the SFTP stream stays for the SFTP session to read
    std::string text(static_cast<const char*>(data), len);
    Logf("sftp-server: {}", text);
    static_cast<Connection*>(userdata)->helper_stderr_ += text;
    return static_cast<int>(len);
  };
  ssh_set_channel_callbacks(ch, helper_callbacks_.get());
  if (ssh_channel_open_session(ch) != SSH_OK ||
      ssh_channel_request_exec(ch, exec_line.c_str()) != SSH_OK) {
    Error err = Errorf("sftp: start {}: {}", exec_line, ssh_get_error(session_));
    ssh_channel_free(ch);
    return err;
  }
  sftp_session sftp = sftp_new_channel(session_, ch);
  if (sftp == nullptr) {
    ssh_channel_free(ch);
    return Errorf("sftp: {}", ssh_get_error(session_));
  }
  if (sftp_init(sftp) != SSH_OK) {
    // A refusal of sudo explains itself on standard error.
    std::string why(TrimRightSpace(helper_stderr_));
    Error err = why.empty() ? Errorf("sftp: {}: {}", exec_line, ssh_get_error(session_))
                            : Errorf("sftp: {}: {}", exec_line, why);
    sftp_free(sftp);  // frees the channel too
    return err;
  }
  sftp_ = sftp;
  return {};
}

int Connection::AddWaiter() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) {
    std::lock_guard lock(waiters_mu_);
    waiters_.push_back(fd);
  }
  return fd;
}

void Connection::RemoveWaiter(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard lock(waiters_mu_);
    std::erase(waiters_, fd);
  }
  ::close(fd);
}

RunResult Connection::Exec(const CancelCtx& ctx, const std::string& line) {
  RunResult result;
  if (Error err = ctx.Err()) {
    result.err = err;
    return result;
  }
  // Data goes straight into `state` as packets are handled, whoever handles them, so nothing can
  // sit unseen in a channel buffer while this thread sleeps.
  ExecState state;
  ssh_channel_callbacks_struct callbacks{};
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &state;
  callbacks.channel_data_function = OnData;
  callbacks.channel_eof_function = OnEof;
  callbacks.channel_close_function = OnClose;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;

  int wake_fd = AddWaiter();
  ssh_channel ch = nullptr;
  {
    Lease lease(*this, wake_fd);
    if (Error err = lease.Unusable()) {
      RemoveWaiter(wake_fd);
      result.err = Wrap(err, "ssh: run");
      return result;
    }
    ch = ssh_channel_new(session_);
    if (ch == nullptr) {
      RemoveWaiter(wake_fd);
      result.err = Errorf("ssh: new session: {}", ssh_get_error(session_));
      return result;
    }
    ssh_set_channel_callbacks(ch, &callbacks);
    if (ssh_channel_open_session(ch) != SSH_OK ||
        ssh_channel_request_exec(ch, line.c_str()) != SSH_OK) {
      Error lost = lease.CheckLost();
      result.err = lost ? Wrap(lost, "ssh: run") : Errorf("ssh: run: {}", ssh_get_error(session_));
      ReleaseChannel(ch, &callbacks);
      RemoveWaiter(wake_fd);
      return result;
    }
  }

  EventFd cancel_event;
  std::stop_callback on_cancel(ctx.StopToken(), [fd = cancel_event.fd()] { EventFd::Ring(fd); });
  while (true) {
    int sock = -1;
    {
      Lease lease(*this, wake_fd);
      Error unusable = lease.Unusable();
      if (unusable) {
        // Close freed the channel together with the session.
        if (!Is(unusable, ErrConnectionClosed)) ReleaseChannel(ch, &callbacks);
        result.err = Wrap(unusable, "ssh: run");
        break;
      }
      if (ctx.Done()) {
        // Stop the program, not only the channel: a closed channel alone leaves it running until
        // it next writes.
        ssh_channel_request_send_signal(ch, "TERM");
        ssh_channel_close(ch);
        ReleaseChannel(ch, &callbacks);
        result.err = Wrap(ctx.Err(), "ssh: run");
        break;
      }
      PumpPackets(session_, ch, state);
      if (Error lost = lease.CheckLost()) {
        ReleaseChannel(ch, &callbacks);
        result.err = Wrap(lost, "ssh: run");
        break;
      }
      // OpenSSH sends the exit status after the last data and before closing the channel.
      if ((state.eof && state.exit_status >= 0) || state.closed) {
        ReleaseChannel(ch, &callbacks);
        if (state.exit_status > 0) {
          result.err = Errorf("exit status {}", state.exit_status);
        } else if (state.exit_status < 0) {
          result.err = state.exit_signal.empty()
                           ? Error::New("remote command ended without an exit status")
                           : Errorf("signal: {}", state.exit_signal);
        }
        break;
      }
      sock = ssh_get_fd(session_);
    }
    pollfd fds[3] = {{cancel_event.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}, {sock, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
      Lease lease(*this, wake_fd);
      if (!Is(lease.Unusable(), ErrConnectionClosed)) ReleaseChannel(ch, &callbacks);
      result.err = Errorf("ssh: run: poll: {}", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) {
      uint64_t value;
      [[maybe_unused]] ssize_t r = ::read(wake_fd, &value, sizeof value);
    }
  }
  RemoveWaiter(wake_fd);
  {
    Lease lease(*this, wake_fd);
    result.output = std::move(state.output);
  }
  return result;
}

Error Connection::Close() {
  Error err;
  {
    Lease lease(*this);
    if (closed_) return {};
    closed_ = true;
    for (sftp_file file : open_files_) sftp_close(file);
    open_files_.clear();
    if (sftp_ != nullptr) {
      sftp_free(sftp_);
      sftp_ = nullptr;
    }
    if (session_ != nullptr) {
      if (!lost_) ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    }
  }
  return err;
}

}  // namespace mivo::sshfs
