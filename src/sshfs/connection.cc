#include "sshfs/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/bounded_output.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text_format.h"
#include "sshfs/auth.h"
#include "sshfs/proxy_command.h"
#include "sshfs/remote_command.h"
#include "sshfs/sftp_channel.h"
#include "sshfs/ssh_library.h"

namespace mivo::sshfs {

const Error ErrConnectionLost = Error::New("ssh connection lost");
const Error ErrConnectionClosed = Error::New("ssh connection closed");

namespace {

// Used when the configured timeout is zero or negative.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};
// A write to a socket the server no longer reads gives up after this long (the connection is then
// lost), so no lease is held longer.
constexpr std::chrono::seconds kSendTimeout{15};
// How long Close lets a lease holder finish before shutting the socket under it.
constexpr std::chrono::milliseconds kCloseGrace{500};
// Reads per pump: libssh takes at most 4 KiB off the socket per read.
constexpr int kMaxPumpRounds = 256;
// The one command line ever sent: the code to run follows on the channel's standard input, so
// only a POSIX shell parses it, whatever the login shell is.
constexpr const char* kExecLine = "exec /bin/sh -s";

// AES-GCM first: with the processor's AES instructions it costs both ends far less than
// ChaCha20-Poly1305, which stays offered, as do the CTR modes.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes128-ctr,aes192-ctr,aes256-ctr";

// A waiter that Close woke: lost and closed at once.
const Error ErrClosedWhileWaiting = Error::WithCauses(
    "ssh connection lost: the connection was closed", {ErrConnectionLost, ErrConnectionClosed});

// libssh's own diagnostics go to the log, never to the terminal.
void LogFromLibssh(int, const char*, const char* buffer, void*) {
  Logf("libssh: {}", buffer == nullptr ? "" : buffer);
}

// The log callback belongs to the library as a whole, not to a session, so one registration serves
// later connections too.
void RouteLibsshLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    Ssh().ssh_set_log_callback(LogFromLibssh);
    Ssh().ssh_set_log_level(SSH_LOG_WARN);
  });
}

struct HostPort {
  std::string host;
  int port = 22;
};

std::expected<int, Error> ParsePort(std::string_view text, const std::string& addr) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is not a digit, so the end test is what rejects
  // "22x". An empty text fails with an error code, "-1" parses but falls to the lower bound, and
  // 65536 to the upper one.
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
    // For "[::1]:2222" the bracket closes at index 4, so the host is the 3 characters from index
    // 1, "::1", and the port text starts at index 6.
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      host = addr.substr(1, close - 1);
      port_text = std::string_view(addr).substr(close + 2);
      has_port = true;
    } else if (close == addr.size() - 1) {
      // "[::1]" keeps port 22. A missing bracket gives npos, which cannot equal size() - 1 of a
      // non-empty address, so it ends as malformed below.
      host = addr.substr(1, close - 1);
    } else {
      return std::unexpected(Errorf("address {}: malformed", addr));
    }
  } else if (std::count(addr.begin(), addr.end(), ':') == 1) {
    // Exactly one colon separates a port; "::1" has two and is taken whole as the host. "host:"
    // gets here with an empty port text, which ParsePort rejects.
    size_t colon = addr.find(':');
    host = addr.substr(0, colon);
    port_text = std::string_view(addr).substr(colon + 1);
    has_port = true;
  } else {
    host = addr;  // a name, or a bare IPv6 address
  }
  // Catches an empty host, as in ":22" or "[]", and a stray bracket, as in "a]b".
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

// Gives an empty string when the descriptor is invalid or the peer cannot be read; Dial does not
// treat that as a failure.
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

// Only a missing key is an error. Type, fingerprint and public key stay empty when libssh cannot
// produce them, so a host key callback must expect empty fields. The key, the hash and the strings
// are allocated by libssh and go back through its matching free functions.
std::expected<HostKeyInfo, Error> ServerKeyInfo(ssh_session s, const HostPort& hp) {
  ssh_key key = nullptr;
  if (Ssh().ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) {
    return std::unexpected(Errorf("ssh: no host key from server: {}", Ssh().ssh_get_error(s)));
  }
  HostKeyInfo info;
  info.host = hp.host;
  info.port = hp.port;
  const char* type = Ssh().ssh_key_type_to_char(Ssh().ssh_key_type(key));
  info.key_type = type == nullptr ? "" : type;
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  if (Ssh().ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    char* fp = Ssh().ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (fp != nullptr) {
      info.fingerprint = fp;
      Ssh().ssh_string_free_char(fp);
    }
    Ssh().ssh_clean_pubkey_hash(&hash);
  }
  char* b64 = nullptr;
  if (Ssh().ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64 != nullptr) {
    info.public_key = b64;
    Ssh().ssh_string_free_char(b64);
  }
  Ssh().ssh_key_free(key);
  return info;
}

// Keyboard-interactive with a password, as ssh answers it when the password is all it has: the
// password goes to the first prompt that does not echo, and only once (a second such prompt means
// it was refused); prompts that echo get an empty answer.
int KeyboardInteractive(ssh_session s, const std::string& password) {
  constexpr int kMaxRounds = 8;
  bool answered = false;
  int rc = Ssh().ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxRounds; ++round) {
    int prompts = Ssh().ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      Ssh().ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      const char* answer = "";
      if (!echo) {
        if (answered) return SSH_AUTH_DENIED;
        answered = true;
        answer = password.c_str();
      }
      if (Ssh().ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answer) < 0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = Ssh().ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

Error Authenticate(ssh_session s, const std::string& user, const std::vector<AuthMethod>& methods) {
  std::vector<std::string> tried;
  for (const AuthMethod& m : methods) {
    tried.push_back(m.Name());
    int rc = SSH_AUTH_DENIED;
    switch (m.kind) {
      case AuthMethod::Kind::kAgent:
        rc = Ssh().ssh_userauth_agent(s, nullptr);
        // An agent that cannot be reached or holds no key the server takes is no failure.
        if (rc == SSH_AUTH_SUCCESS) return {};
        continue;
      case AuthMethod::Kind::kPublicKey:
        rc = Ssh().ssh_userauth_publickey(s, nullptr, m.signer->key());
        break;
      case AuthMethod::Kind::kPassword:
        rc = Ssh().ssh_userauth_password(s, nullptr, m.password.c_str());
        // A server that takes passwords only through keyboard-interactive (PAM) asks for it
        // there.
        if (rc == SSH_AUTH_DENIED) {
          tried.push_back("keyboard-interactive");
          rc = KeyboardInteractive(s, m.password);
        }
        break;
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR)
      return Errorf("ssh: authentication failed: {}", Ssh().ssh_get_error(s));
  }
  std::string list;
  for (const std::string& t : tried) list += (list.empty() ? "" : " ") + t;
  return Errorf(
      "ssh: unable to authenticate as {}, attempted methods [{}], no supported methods "
      "remain",
      user, list);
}

// Letters, digits and "_", not starting with a digit: what a shell takes as a variable's name.
bool IsShellName(std::string_view name) {
  return !name.empty() && !std::isdigit(static_cast<unsigned char>(name.front())) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
         });
}

// Keepalive probes from the kernel as well, and a bound on how long a write may block.
void SetSocketOptions(int fd, const Limits& limits) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Requests are small and answered one by one: no waiting to fill a segment.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The kernel takes whole seconds and rejects zero, so 400 ms, which truncates to 0, becomes 1.
  // The defaults give 15 s idle and then 3 probes 15 s apart, so the kernel gives up on a silent
  // peer after about 60 s.
  int interval = static_cast<int>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(limits.keepalive_interval).count()));
  int count = std::max(1, limits.keepalive_max_missed);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  timeval send_limit{static_cast<time_t>(kSendTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
}

// Adds one to the eventfd's counter. Several rings before the owner looks merge into a single
// wake-up, and the descriptor is non-blocking, so ringing cannot stall the caller.
void Ring(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read resets the counter to zero however often it was rung; without it poll would keep
// returning at once.
void Drain(int fd) {
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

// Owns one eventfd. When creation fails fd() is -1, which Ring's caller tests for and poll
// ignores.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// A remote command: its channel, how far its start got, and what the channel received. libssh
// fills it through callbacks from whichever thread holds the lease. Shared between the caller of
// Exec and, after a cancellation, the connection, which ends it.
struct Connection::ExecJob {
  // Keeps the whole output up to `whole_up_to` bytes when given.
  explicit ExecJob(size_t whole_up_to)
      : output(whole_up_to > 0 ? whole_up_to / 2 + 1 : BoundedOutput::kKeptBytes),
        whole(whole_up_to > 0) {}
  enum class Stage { kOpening, kStarting, kRunning };
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  Stage stage = Stage::kOpening;
  std::string script;
  size_t script_sent = 0;
  BoundedOutput output;  // stdout and stderr as they arrived, head and tail
  const bool whole;      // a part left out of the output is an error
  bool closed = false;
  int exit_status = -1;
  std::string exit_signal;
  Error failure;

  // Detaches the callbacks and frees the channel; libssh keeps it until the server closes it too.
  void Release() {
    // May be called twice; the second call finds no channel. The caller must hold the lease or, as
    // in Close, own the session. Callbacks go first because libssh holds raw pointers into this
    // job.
    if (ch == nullptr) return;
    Ssh().ssh_remove_channel_callbacks(ch, &callbacks);
    Ssh().ssh_channel_free(ch);
    ch = nullptr;
  }
};

namespace {

using ExecJob = Connection::ExecJob;

// The unnamed flag that marks standard error is ignored, so both streams land in one output in
// order of arrival. Returning the full length tells libssh that nothing is left over to buffer.
int OnExecData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* job) {
  static_cast<ExecJob*>(job)->output.Append(std::string_view(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}

void OnExecClose(ssh_session, ssh_channel, void* job) { static_cast<ExecJob*>(job)->closed = true; }

void OnExecStatus(ssh_session, ssh_channel, int status, void* job) {
  static_cast<ExecJob*>(job)->exit_status = status;
}

void OnExecSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* job) {
  static_cast<ExecJob*>(job)->exit_signal = signal == nullptr ? "" : signal;
}

}  // namespace

// Copies moved_ while still under mu_, since the next holder resets it as soon as busy_ is false.
// If this lease took data off the socket, the other waiters are rung: that data may be theirs, and
// poll on the socket would no longer report it.
Connection::Lease::~Lease() {
  if (!held_) return;
  bool moved;
  {
    std::lock_guard lock(conn_.mu_);
    conn_.busy_ = false;
    moved = conn_.moved_;
  }
  conn_.lease_cv_.notify_all();
  if (moved) conn_.WakeWaiters(wake_fd_);
}

// Waits until the session is free or the connection has ended. Closed is tested before lost, and
// both before the outcome of the wait, so a caller gets the real reason and not a timeout. The
// predicate counts even when the stop or the deadline has already come: a free session is still
// granted then, so Await tests the stop again itself.
Error Connection::Lease::Acquire(const Wait& wait, bool cleanup) {
  std::unique_lock lock(conn_.mu_);
  auto can_take = [&] { return !conn_.busy_ || conn_.closed_ || (!cleanup && conn_.lost_); };
  bool got = wait.reply_by ? conn_.lease_cv_.wait_until(lock, wait.stop, *wait.reply_by, can_take)
                           : conn_.lease_cv_.wait(lock, wait.stop, can_take);
  if (conn_.closed_) return ErrConnectionClosed;
  if (!cleanup && conn_.lost_) return conn_.lost_;
  if (!got) {
    return wait.stop.stop_requested() ? ErrCanceled : ErrDeadlineExceeded;
  }
  conn_.busy_ = true;
  // Starts afresh for each lease, so that a release reports only what its own holder read.
  conn_.moved_ = false;
  held_ = true;
  return {};
}

Error Connection::Lease::Broken() const {
  // Asking libssh needs the lease; without it only the recorded state is read. This must come
  // before the lock, because MarkLost takes mu_ itself.
  if (held_) conn_.CheckBroken();
  std::lock_guard lock(conn_.mu_);
  if (conn_.closed_) return ErrConnectionClosed;
  return conn_.lost_;
}

Error Connection::Unusable() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrConnectionClosed;
  return lost_;
}

// The deadline is fixed at the time of the call, so all steps done under one Wait share a single
// request_timeout, 30 s by default.
Connection::Wait Connection::ReplyWait(std::stop_token stop) const {
  return Wait{std::move(stop), Clock::now() + limits_.request_timeout};
}

std::expected<std::shared_ptr<Connection>, Error> Connection::Dial(const SSHConfig& cfg,
                                                                   const Limits& limits) {
  if (Error err = LoadSsh()) return std::unexpected(Errorf("ssh: {}", err));
  RouteLibsshLog();
  auto hp = SplitAddress(cfg.Host);
  if (!hp) return std::unexpected(hp.error());
  auto methods = SshAuthMethods(cfg);
  if (!methods) return std::unexpected(methods.error());
  if (cfg.KnownHostsPath.empty() && !cfg.HostKeyCallback) {
    return std::unexpected(Error::New("ssh: no known_hosts file to check the host key against"));
  }
  const std::string& known_hosts = cfg.KnownHostsPath;

  ssh_session s = Ssh().ssh_new();
  if (s == nullptr) return std::unexpected(Error::New("ssh: cannot create a session"));
  std::unique_ptr<ssh_session_struct, void (*)(ssh_session)> owner(s, Ssh().ssh_free);

  // The limit covers the TCP connect and, the session still blocking, every step of the key
  // exchange and the authentication.
  auto timeout = cfg.Timeout.count() > 0
                     ? std::chrono::duration_cast<std::chrono::microseconds>(cfg.Timeout)
                     : std::chrono::microseconds(kDefaultConnectTimeout);
  long timeout_sec = static_cast<long>(timeout.count() / 1000000);
  long timeout_usec = static_cast<long>(timeout.count() % 1000000);
  int port = hp->port;
  // Our own reader resolved the user's configuration; libssh must not apply it a second time.
  bool process_config = false;
  if (Ssh().ssh_options_set(s, SSH_OPTIONS_HOST, hp->host.c_str()) != SSH_OK ||
      Ssh().ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      Ssh().ssh_options_set(s, SSH_OPTIONS_USER, cfg.User.c_str()) != SSH_OK ||
      Ssh().ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_sec) != SSH_OK ||
      Ssh().ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &timeout_usec) != SSH_OK ||
      Ssh().ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
      (!cfg.AgentSocket.empty() &&
       Ssh().ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, cfg.AgentSocket.c_str()) != SSH_OK) ||
      Ssh().ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
      Ssh().ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK ||
      (!known_hosts.empty() &&
       Ssh().ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK)) {
    return std::unexpected(Errorf("ssh: {}", Ssh().ssh_get_error(s)));
  }
  // Through a proxy, libssh talks over our end of a socket pair instead of dialling.
  std::unique_ptr<ProxyProcess> proxy;
  if (!cfg.ProxyArgv.empty()) {
    auto started = ProxyProcess::Start(cfg.ProxyArgv);
    if (!started) return std::unexpected(Errorf("ssh: {}", started.error()));
    proxy = std::move(*started);
    int fd = proxy->TakeSocket();
    if (Ssh().ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK) {
      ::close(fd);
      return std::unexpected(Errorf("ssh: {}", Ssh().ssh_get_error(s)));
    }
  }
  if (Ssh().ssh_connect(s) != SSH_OK) {
    std::string why = Ssh().ssh_get_error(s);
    if (!proxy) return std::unexpected(Errorf("ssh: connect to {}: {}", cfg.Host, why));
    proxy->Stop();
    std::string tail = proxy->ErrorTail();
    return std::unexpected(Errorf("ssh: connect to {} through the proxy command: {}{}", cfg.Host,
                                  why, tail.empty() ? "" : ": " + tail));
  }
  auto info = ServerKeyInfo(s, *hp);
  Error key_err = !info                 ? info.error()
                  : cfg.HostKeyCallback ? cfg.HostKeyCallback(*info)
                                        : VerifyKnownHost(s, *info, known_hosts, kGlobalKnownHosts);
  if (!key_err) key_err = Authenticate(s, cfg.User, *methods);
  if (key_err) {
    Ssh().ssh_disconnect(s);
    return std::unexpected(key_err);
  }

  std::shared_ptr<Connection> conn(new Connection());
  conn->limits_ = limits;
  int fd = Ssh().ssh_get_fd(s);
  conn->remote_addr_ = proxy ? cfg.Host : PeerAddress(fd);
  conn->proxy_ = std::move(proxy);
  conn->environment_ = "TERM=dumb; export TERM\n";
  if (!cfg.Lang.empty()) conn->environment_ += "LANG=" + ShellQuote(cfg.Lang) + "; export LANG\n";
  for (const auto& [name, value] : cfg.Locale) {
    if (!IsShellName(name)) continue;  // it would be read as code
    conn->environment_ += name + "=" + ShellQuote(value) + "; export " + name + "\n";
  }
  SetSocketOptions(fd, limits);
  // A descriptor of our own on the socket: polled by waiters and shut down on loss and Close,
  // whatever libssh does with its own.
  conn->socket_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  Ssh().ssh_set_blocking(s, 0);
  conn->rx_counter_ = std::make_unique<ssh_counter_struct>();
  *conn->rx_counter_ = {};
  Ssh().ssh_set_counters(s, conn->rx_counter_.get(), nullptr);
  conn->event_ = Ssh().ssh_event_new();
  if (conn->event_ == nullptr || Ssh().ssh_event_add_session(conn->event_, s) != SSH_OK) {
    if (conn->event_ != nullptr) Ssh().ssh_event_free(conn->event_);
    conn->event_ = nullptr;
    ::close(conn->socket_fd_);
    conn->socket_fd_ = -1;
    Ssh().ssh_disconnect(s);
    return std::unexpected(Error::New("ssh: cannot watch the connection"));
  }
  conn->session_ = owner.release();
  conn->last_rx_ = Clock::now();
  Connection* raw = conn.get();
  conn->keepalive_ = std::jthread([raw](std::stop_token stop) { raw->KeepAlive(stop); });
  return conn;
}

Connection::~Connection() { (void)Close(); }

// Must be called before the waiter's first pump: data that another thread reads between that pump
// and the poll then still rings the descriptor.
int Connection::AddWaiter() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) {
    std::lock_guard lock(mu_);
    waiters_.push_back(fd);
  }
  return fd;
}

void Connection::RemoveWaiter(int fd) {
  if (fd < 0) return;
  {
    // Unregister before closing, or WakeWaiters could write to a descriptor number that has been
    // reused.
    std::lock_guard lock(mu_);
    std::erase(waiters_, fd);
  }
  ::close(fd);
}

void Connection::WakeWaiters(int except) {
  std::lock_guard lock(mu_);
  for (int fd : waiters_) {
    if (fd != except) Ring(fd);
  }
}

// Shutdown acts on the socket itself, so libssh's own descriptor ends too and blocked writes and
// polls return. The number stays reserved until Close closes it.
void Connection::ShutdownSocket() {
  std::lock_guard lock(mu_);
  if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
}

// The first reason wins, and nothing is recorded once the connection is closed. It may be called
// without the lease, as Await does after its deadline. The lock is dropped before the calls below
// because they take mu_ again.
void Connection::MarkLost(const Error& why) {
  {
    std::lock_guard lock(mu_);
    if (lost_ || closed_) return;
    lost_ = why;
  }
  Logf("ssh: {}", why.Text());
  ShutdownSocket();
  WakeWaiters(-1);
  lease_cv_.notify_all();
  ticker_cv_.notify_all();
}

// Turns a disconnect that libssh has noticed into a recorded loss. It does nothing while libssh
// still reports the session connected and neither closed state is set.
void Connection::CheckBroken() {
  if (session_ == nullptr) return;
  int status = Ssh().ssh_get_status(session_);
  if (Ssh().ssh_is_connected(session_) && (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) return;
  std::string why = Ssh().ssh_get_error(session_);
  if (why.empty()) why = "disconnected";
  MarkLost(Errorf("{}: {}", ErrConnectionLost, why));
}

// Moves what is ready and does not wait for the server; the caller holds the lease. Incoming
// packets run the channel callbacks from inside the poll call, so a job's output and closed flag
// change here.
void Connection::Pump() {
  if (session_ == nullptr) return;
  for (int i = 0; i < kMaxPumpRounds; ++i) {
    // A zero timeout makes the call return something other than SSH_OK once nothing is ready. The
    // round limit keeps a fast server from holding the lease: 256 reads of 4 KiB are at most 1
    // MiB.
    if (Ssh().ssh_event_dopoll(event_, 0) != SSH_OK) break;
  }
  // Any byte counts as a sign of life, not just the reply to a probe, so ordinary traffic also
  // clears the missed count.
  if (rx_counter_->in_bytes != rx_seen_) {
    rx_seen_ = rx_counter_->in_bytes;
    last_rx_ = Clock::now();
    missed_keepalives_ = 0;
    moved_ = true;
  }
  // Data handled may have opened the window or queued window adjustments: send what waits.
  if (sftp_) sftp_->Flush();
  ProcessOrphans();
  CheckBroken();
}

// Repeats lease, pump, `ready` and sleep until one of them ends the wait. `ready` runs under the
// lease and possibly many times, so it must not block and must resume where it left off. It
// reports its own failures through captured variables and answers true, since an empty result here
// only means that waiting is over.
Error Connection::Await(const Wait& wait, std::string_view what,
                        const std::function<bool(Lease&)>& ready) {
  int wake = AddWaiter();
  std::optional<EventFd> cancel_event;
  if (wait.stop.stop_possible()) cancel_event.emplace();
  int cancel_fd = cancel_event ? cancel_event->fd() : -1;
  // Declared after cancel_event so that it is destroyed first: its destructor waits for a running
  // callback, which therefore cannot ring a closed descriptor. If the stop was requested earlier,
  // the callback runs right here.
  std::stop_callback on_cancel(wait.stop, [cancel_fd] {
    if (cancel_fd >= 0) Ring(cancel_fd);
  });
  Error result;
  bool first = true;
  while (true) {
    short socket_events = POLLIN;
    {
      Lease lease(*this);
      lease.wake_fd_ = wake;
      if (Error err = lease.Acquire(wait)) {
        if (Is(err, ErrConnectionClosed)) {
          // Closed before the first lease is a call on a closed connection. Closed later means the
          // wait was interrupted, and that error matches both lost and closed.
          result = first ? ErrConnectionClosed : ErrClosedWhileWaiting;
        } else if (Is(err, ErrDeadlineExceeded)) {
          MarkLost(Errorf("{}: no answer from the server to {} within {}", ErrConnectionLost, what,
                          FormatDuration(limits_.request_timeout)));
          // Reads the recorded reason, which may be an earlier loss than the one just reported.
          result = lease.Broken();
        } else {
          result = err;
        }
        break;
      }
      first = false;
      Pump();
      // Asked before the check for a loss, so an answer that arrived just ahead of the disconnect
      // still counts.
      if (ready(lease)) break;
      if (Error why = lease.Broken()) {
        result = why;
        break;
      }
      // Watch for writability only while libssh has output queued. An idle socket is nearly always
      // writable, and poll would return at once in a busy loop.
      if (Ssh().ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) socket_events |= POLLOUT;
    }
    if (wait.stop.stop_requested()) {
      result = ErrCanceled;
      break;
    }
    int timeout_ms = -1;
    if (wait.reply_by) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*wait.reply_by - Clock::now());
      // The remainder is cut to whole milliseconds, so 0.4 ms gives 0 and the added 1 makes poll
      // sleep 1 ms instead of spinning. A poll that times out leads to one more pump before the
      // connection is declared lost.
      if (left.count() < 0) {
        MarkLost(Errorf("{}: no answer from the server to {} within {}", ErrConnectionLost, what,
                        FormatDuration(limits_.request_timeout)));
        std::lock_guard lock(mu_);
        result = closed_ ? ErrClosedWhileWaiting : lost_;
        break;
      }
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    int sock;
    {
      std::lock_guard lock(mu_);
      sock = socket_fd_;
    }
    // poll skips negative descriptors, which covers a wait without cancellation and a socket
    // already closed by Close. The results need no sorting: whatever woke the thread, the next
    // round pumps and checks again.
    pollfd fds[3] = {{sock, socket_events, 0}, {wake, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) {
      result = Errorf("ssh: poll: {}", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) Drain(wake);
  }
  RemoveWaiter(wake);
  return result;
}

// Runs the start as a state machine inside one Await: each call of the function resumes at `stage`
// and falls through as far as the server's answers allow. Opening the channel, the request and the
// version handshake share one deadline.
Error Connection::StartSftp(const std::string& exec_line) {
  enum class Stage { kNew, kOpening, kStarting, kHandshake } stage = Stage::kNew;
  Error failure;
  Error err = Await(ReplyWait(), "the start of the SFTP session", [&](Lease&) {
    if (stage == Stage::kNew) {
      ssh_channel ch = Ssh().ssh_channel_new(session_);
      if (ch == nullptr) {
        failure = Errorf("sftp: {}", Ssh().ssh_get_error(session_));
        return true;
      }
      // Callbacks first: whatever the server says on standard error is kept from the start.
      sftp_ = std::make_unique<SftpChannel>(ch);
      stage = Stage::kOpening;
    }
    ssh_channel ch = sftp_->channel();
    if (stage == Stage::kOpening) {
      int rc = Ssh().ssh_channel_open_session(ch);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        failure = Errorf("sftp: open a session: {}", Ssh().ssh_get_error(session_));
        return true;
      }
      stage = Stage::kStarting;
    }
    if (stage == Stage::kStarting) {
      int rc = exec_line.empty() ? Ssh().ssh_channel_request_subsystem(ch, "sftp")
                                 : Ssh().ssh_channel_request_exec(ch, exec_line.c_str());
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        failure = exec_line.empty()
                      ? Errorf("sftp: the server refused the sftp subsystem: {}",
                               Ssh().ssh_get_error(session_))
                      : Errorf("sftp: start {}: {}", exec_line, Ssh().ssh_get_error(session_));
        return true;
      }
      sftp_->Start();
      stage = Stage::kHandshake;
    }
    sftp_->Flush();
    if (const Error& broken = sftp_->broken()) {
      failure = exec_line.empty() ? broken : Errorf("{}: {}", exec_line, broken);
      return true;
    }
    // No version reply yet, so wait for more data. Version 3 or higher is accepted.
    if (!sftp_->version()) return false;
    if (sftp_->version()->version < 3) {
      failure = Errorf("sftp: the server speaks version {}, not 3", sftp_->version()->version);
    }
    return true;
  });
  // An error from the wait itself takes precedence over one stored by the function.
  if (!err) err = failure;
  if (err) {
    Lease lease(*this);
    // Dropping the SFTP channel calls libssh, so it needs the lease, and cleanup mode grants that
    // on a lost connection too. On a closed one Acquire fails and Close does the release.
    if (!lease.Acquire(Wait{}, /*cleanup=*/true)) sftp_.reset();
  }
  return err;
}

// For a caller that could not get the session in time: it only queues the job under mu_ and
// touches no libssh state.
void Connection::Orphan(std::shared_ptr<ExecJob> job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    orphans_.push_back(std::move(job));
  }
  // Whoever holds the session next ends it; the keepalive thread does so at once.
  ticker_cv_.notify_all();
}

void Connection::ProcessOrphans() {
  {
    std::lock_guard lock(mu_);
    // Moved to a list that belongs to the lease holder, so the libssh calls below run without mu_.
    for (auto& job : orphans_) ending_.push_back(std::move(job));
    orphans_.clear();
  }
  // Closing the channel ends the command's standard input; the script's watcher then ends the
  // command's whole process group on the host.
  std::erase_if(ending_, [&](const std::shared_ptr<ExecJob>& job) {
    if (job->ch == nullptr) return true;
    // An open request already sent has to be completed before the channel can be closed. On
    // SSH_AGAIN the job stays in ending_ for a later pump; on a dead connection the step is
    // skipped.
    if (job->stage == ExecJob::Stage::kOpening && Ssh().ssh_is_connected(session_)) {
      int rc = Ssh().ssh_channel_open_session(job->ch);
      if (rc == SSH_AGAIN) return false;
    }
    if (Ssh().ssh_channel_is_open(job->ch)) Ssh().ssh_channel_close(job->ch);
    job->Release();
    return true;
  });
}

RunResult Connection::Exec(const CancelCtx& ctx, const std::string& code, size_t whole_up_to) {
  RunResult result;
  if (Error err = ctx.Err()) {
    result.err = err;
    return result;
  }
  auto job = std::make_shared<ExecJob>(whole_up_to);
  job->script = RemoteScript(environment_ + code);
  auto write_script = [&] {
    while (job->script_sent < job->script.size()) {
      int n = Ssh().ssh_channel_write(job->ch, job->script.data() + job->script_sent,
                                      static_cast<uint32_t>(job->script.size() - job->script_sent));
      if (n < 0) {
        job->failure = Errorf("ssh: run: write the command: {}", Ssh().ssh_get_error(session_));
        return;
      }
      if (n == 0) return;
      job->script_sent += static_cast<size_t>(n);
    }
  };
  auto refused = [&](std::string_view step) {
    CheckBroken();
    std::lock_guard lock(mu_);
    job->failure = lost_ ? lost_ : Errorf("ssh: run: {}: {}", step, Ssh().ssh_get_error(session_));
    return true;
  };
  Error err = Await(ReplyWait(ctx.StopToken()), "the start of a remote command", [&](Lease&) {
    if (job->ch == nullptr) {
      job->ch = Ssh().ssh_channel_new(session_);
      if (job->ch == nullptr) return refused("new session");
      ssh_callbacks_init(&job->callbacks);
      job->callbacks.userdata = job.get();
      job->callbacks.channel_data_function = OnExecData;
      job->callbacks.channel_close_function = OnExecClose;
      job->callbacks.channel_exit_status_function = OnExecStatus;
      job->callbacks.channel_exit_signal_function = OnExecSignal;
      Ssh().ssh_set_channel_callbacks(job->ch, &job->callbacks);
    }
    if (job->stage == ExecJob::Stage::kOpening) {
      int rc = Ssh().ssh_channel_open_session(job->ch);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) return refused("open a session");
      job->stage = ExecJob::Stage::kStarting;
    }
    if (job->stage == ExecJob::Stage::kStarting) {
      int rc = Ssh().ssh_channel_request_exec(job->ch, kExecLine);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) return refused("start a command");
      job->stage = ExecJob::Stage::kRunning;
    }
    return true;
  });
  if (!err) err = job->failure;
  // The standard input stays open while the command runs: its end tells the host to end the
  // command. Only the channel's close makes the outcome final; a connection lost before it is a
  // lost connection, whatever exit status came first.
  if (!err) {
    err = Await(Wait{ctx.StopToken(), std::nullopt}, "a remote command", [&](Lease&) {
      if (!job->failure) write_script();
      return job->closed || static_cast<bool>(job->failure);
    });
    if (!err) err = job->failure;
  }

  bool finished = !err;
  bool cut = false;  // part of an output that must be whole was left out
  if (Is(err, ErrCanceled)) err = ctx.Err() ? ctx.Err() : err;
  {
    // The output is only touched under the lease (callbacks write it); a closed connection has
    // freed its channels, and nobody writes any more.
    Lease lease(*this);
    auto until = Clock::now() + std::chrono::milliseconds(50);
    Error got = lease.Acquire(Wait{{}, until}, /*cleanup=*/true);
    if (!got || Is(got, ErrConnectionClosed)) {
      result.output = job->output.Text();
      cut = job->whole && job->output.Omitted() > 0;
    }
    if (!got && finished) job->Release();
    if (!got && !finished) {
      // End it now: closing the channel tells the host to end the command.
      ending_.push_back(job);
      Pump();
    } else if (!finished) {
      Orphan(job);
    }
  }
  if (!finished) {
    result.err = Wrap(err, "ssh: run");
    return result;
  }
  if (cut) {
    result.err = Error::New("ssh: run: the command's output is too large");
  } else if (job->exit_status > 0) {
    result.err = Errorf("exit status {}", job->exit_status);
  } else if (job->exit_status < 0) {
    result.err = job->exit_signal.empty()
                     ? Error::New("remote command ended without an exit status")
                     : Errorf("signal: {}", job->exit_signal);
  }
  return result;
}

// Each interval without a byte from the server adds one to the missed count. With the defaults the
// silent ticks at about 15, 30 and 45 s raise it to 3, and the one at 60 s marks the connection
// lost. Any received byte resets the count in Pump.
void Connection::KeepAlive(std::stop_token stop) {
  auto next_tick = Clock::now() + limits_.keepalive_interval;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // Waiting orphans are part of the condition, so a cancelled command wakes the thread ahead
      // of its tick. Such a round only pumps and leaves next_tick alone.
      ticker_cv_.wait_until(lock, stop, next_tick, [&] {
        return closed_ || static_cast<bool>(lost_) || !orphans_.empty();
      });
      if (closed_ || lost_) return;
    }
    Lease lease(*this);
    // There is no deadline, so an error here means stop, closed or lost, and each of them ends the
    // thread.
    if (lease.Acquire(Wait{stop, std::nullopt})) return;
    Pump();  // ends cancelled commands, answers the server, notices a dead connection
    auto now = Clock::now();
    if (now < next_tick) continue;
    next_tick = now + limits_.keepalive_interval;
    if (now - last_rx_ < limits_.keepalive_interval) continue;
    if (missed_keepalives_ >= limits_.keepalive_max_missed) {
      MarkLost(Errorf("{}: no answer from the server to {} keepalives", ErrConnectionLost,
                      missed_keepalives_));
      return;
    }
    // Any request the server must answer will do; the reply is only a sign of life.
    if (sftp_ && !sftp_->broken()) {
      sftp_->QueueDiscarded(sftp::Realpath("/"));
      sftp_->Flush();
    }
    ++missed_keepalives_;
  }
}

Error Connection::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  WakeWaiters(-1);
  lease_cv_.notify_all();
  ticker_cv_.notify_all();
  if (keepalive_.joinable()) {
    keepalive_.request_stop();
    keepalive_.join();
  }
  // Take the session from whoever holds it; one stuck writing to a silent server is freed by
  // shutting the socket under it.
  {
    std::unique_lock lock(mu_);
    if (!lease_cv_.wait_for(lock, kCloseGrace, [&] { return !busy_; })) {
      if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
      lease_cv_.wait(lock, [&] { return !busy_; });
    }
    busy_ = true;
  }
  bool lost;
  {
    std::lock_guard lock(mu_);
    lost = static_cast<bool>(lost_);
  }
  sftp_.reset();
  for (auto& job : ending_) job->Release();
  ending_.clear();
  if (session_ != nullptr) {
    if (!lost) Ssh().ssh_disconnect(session_);
    if (event_ != nullptr) Ssh().ssh_event_free(event_);
    event_ = nullptr;
    Ssh().ssh_free(session_);
    session_ = nullptr;
  }
  std::vector<std::shared_ptr<ExecJob>> orphans;
  {
    std::lock_guard lock(mu_);
    orphans.swap(orphans_);
    if (socket_fd_ >= 0) ::close(socket_fd_);
    socket_fd_ = -1;
    busy_ = false;
  }
  lease_cv_.notify_all();
  proxy_.reset();
  return {};
}

}  // namespace mivo::sshfs
