/*
 * Runs a real sshd on the loopback address for the tests and prepares the local accounts they log
 * in with, all of which needs root. Construction checks the requirements, creates the keys and
 * tries to start the server; a failure is left as text in error_ instead of being thrown. Once
 * sshd reports that it listens, a thread collects its log under a mutex until the server is gone.
 * The session helpers find sshd's child processes through /proc and stop, resume or kill them
 * while the listener itself keeps running. Destruction kills and reaps the processes first, since
 * the log thread ends only when nothing holds the pipe any more.
 */
#include "sshd_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/local_os.h"

namespace mivo::sshfs::testing {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kPasswordFile = "/var/tmp/mivo-sshfs-test.pw";

// The script goes to the shell as it is, so callers do their own quoting.
RunResult Sh(const std::string& script) {
  LocalOS local;
  return local.Run(CancelCtx(), "sh", {"-c", script});
}

// Binding to port 0 lets the kernel choose a free port. The socket is closed before sshd binds, so
// another process may take the port in between; the constructor's repeated attempts cover that.
// Returns 0 when no port could be had.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A file that cannot be opened reads as an empty string. The /proc scans rely on this, as a
// process may end between the listing and the read.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every process below `root` (not `root` itself), parents before children.
std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* d = ::readdir(proc)) {
      // Entries that are not process directories, such as "self", turn into 0 and are skipped.
      pid_t pid = std::atoi(d->d_name);
      if (pid <= 0) continue;
      std::string stat = ReadAll("/proc/" + std::string(d->d_name) + "/stat");
      // The command name stands in parentheses and may itself contain blanks or ")", so fields are
      // counted from the last one: in "42 (a) b) S 7" the text after it gives state S and parent
      // 7.
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> queue = {root};
  // Walks the tree level by level while the queue grows, by index because push_back may invalidate
  // iterators. With 11 below the root and 12 below 11 the result is 11, 12.
  for (size_t i = 0; i < queue.size(); ++i) {
    auto [lo, hi] = children.equal_range(queue[i]);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

// No value means the variable is removed for the lifetime of the object. The old value is copied
// first, because setenv may invalidate the pointer from getenv.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// A variable that was unset before is unset again, not left empty. Nested objects for one name
// have to end in reverse order to restore the first value.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// An empty result means the server can run; otherwise the text is the reason.
std::string SshServer::Unavailable() {
  if (::geteuid() != 0) return "the test server needs root (sshd, root login, sudo)";
  if (::access(kSshd, X_OK) != 0) return "no /usr/sbin/sshd (install openssh-server)";
  return "";
}

SshServer::SshServer(std::string settings_first) : settings_first_(std::move(settings_first)) {
  error_ = Unavailable();
  if (!error_.empty()) return;
  // Other users (the test user) must reach authorized_keys.
  ::chmod(dir_.path().c_str(), 0755);
  for (const char* key : {"host_key", "client_key"}) {
    RunResult r = Sh("ssh-keygen -q -t ed25519 -N '' -C mivo-test -f '" + dir_.Join(key) + "'");
    if (r.err) {
      error_ = "ssh-keygen: " + r.output;
      return;
    }
  }
  dir_.Write("authorized_keys", ReadAll(dir_.Join("client_key.pub")));
  ::chmod(dir_.Join("authorized_keys").c_str(), 0644);
  ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
  // Processes of killed sessions are reparented to this process, which reaps them at the end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::filesystem::create_directories(home_.Join(".ssh"));
  // Each attempt picks a new port and clears the previous error, so error_ describes only the last
  // failure.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    error_.clear();
    Start();
  }
  // The entry contains the port, which is settled only after a successful start.
  if (pid_ > 0) WriteKnownHosts(HostPublicKey());
}

bool SshServer::Start() {
  port_ = FreePort();
  // The caller's settings stand first because sshd keeps the first value it reads for most
  // keywords: a leading "PasswordAuthentication no" beats the "yes" below.
  std::string config = settings_first_ + "Port " + std::to_string(port_) +
                       "\n"
                       "ListenAddress 127.0.0.1\n"
                       "HostKey " +
                       dir_.Join("host_key") +
                       "\n"
                       "PidFile none\n"
                       "AuthorizedKeysFile " +
                       dir_.Join("authorized_keys") +
                       "\n"
                       "StrictModes no\n"
                       "UsePAM no\n"
                       "PermitRootLogin yes\n"
                       "PubkeyAuthentication yes\n"
                       "PasswordAuthentication yes\n"
                       "KbdInteractiveAuthentication no\n"
                       "AllowUsers root " +
                       std::string(kTestUser) + " " + kFishUser + " " + kSudoUser + " " +
                       kChattyUser +
                       "\n"
                       "MaxSessions 64\n"
                       "MaxStartups 64\n"
                       "Subsystem sftp internal-sftp\n"
                       "LogLevel INFO\n";
  dir_.Write("sshd_config", config);

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of sshd; the child gets the write end only as its stderr,
  // since a descriptor made by dup2 does not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  std::string config_path = dir_.Join("sshd_config");
  // -D keeps sshd in the foreground, so the forked pid remains the server's, and -e sends its log
  // to stderr, which is the pipe. The array points into config_path, which has to live until the
  // exec.
  std::vector<const char*> argv = {kSshd, "-D", "-e", "-f", config_path.c_str(), nullptr};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server must not outlive a test process that dies before its teardown.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(pipe_fds[1], 2);
    ::execv(kSshd, const_cast<char**>(argv.data()));
    ::_exit(127);
  }
  ::close(devnull);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    error_ = "cannot start sshd";
    return false;
  }
  // sshd announces that it listens; until then nothing may connect.
  std::string seen;
  char buf[4096];
  // The message may arrive in pieces, so the search covers everything read so far. If sshd exits
  // early, the read returns 0 and ends the loop; that works only because this process has closed
  // its own write end.
  while (seen.find("Server listening on") == std::string::npos) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  if (seen.find("Server listening on") == std::string::npos) {
    ::close(pipe_fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    error_ = "sshd did not start: " + seen;
    return false;
  }
  // Set only once the server listens: the constructor's loop and the destructor both take a
  // positive pid_ as a running server.
  pid_ = pid;
  stderr_fd_ = pipe_fds[0];
  log_ = seen;
  // Keep draining the log so sshd never blocks on a full pipe; stops when every writer is gone.
  log_reader_ = std::thread([this] {
    char chunk[4096];
    while (true) {
      ssize_t n = ::read(stderr_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(log_mu_);
      log_.append(chunk, static_cast<size_t>(n));
    }
  });
  return true;
}

SshServer::~SshServer() {
  if (pid_ > 0) {
    // Listed before the kill: once sshd is dead its children get a new parent and can no longer be
    // found below pid_.
    std::vector<pid_t> all = Descendants(pid_);
    ::kill(pid_, SIGKILL);
    for (pid_t p : all) ::kill(p, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // As the subreaper this process inherited the orphans: reap them, parents first.
    for (pid_t p : all) ::waitpid(p, nullptr, 0);
    // Picks up children that were not in the list, such as those forked while it was made, without
    // waiting for any that still run.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  // The read in the thread returns only after the writers are dead, and the descriptor has to stay
  // open until the thread has ended.
  if (log_reader_.joinable()) log_reader_.join();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

std::string SshServer::HostPublicKey() const {
  std::istringstream in(ReadAll(dir_.Join("host_key.pub")));
  std::string type, key;
  in >> type >> key;
  // Keeps the key type and the key and drops the comment field at the end of the .pub line.
  return type + " " + key;
}

void SshServer::WriteKnownHosts(const std::string& key_line) {
  // known_hosts writes a host with a port other than 22 as "[host]:port".
  std::string line = "[127.0.0.1]:" + std::to_string(port_) + " " + key_line + "\n";
  home_.Write(".ssh/known_hosts", line);
}

// Records a fresh key of the same type for this address, so the client sees a host key that does
// not match. ResetClientFiles brings the right one back.
void SshServer::TrustOtherHostKey() {
  mivo::testing::TempDir other;
  Sh("ssh-keygen -q -t ed25519 -N '' -f '" + other.Join("k") + "'");
  std::istringstream in(ReadAll(other.Join("k.pub")));
  std::string type, key;
  in >> type >> key;
  WriteKnownHosts(type + " " + key);
}

void SshServer::ResetClientFiles() {
  WriteKnownHosts(HostPublicKey());
  std::filesystem::remove(home_.Join(".ssh/config"));
}

// With no entry at all the host is unknown to the client, which is a different case from a key
// that does not match.
void SshServer::ForgetHostKey() { home_.Write(".ssh/known_hosts", ""); }

void SshServer::DropSessions() {
  // Stopped first, every one of them: none lives on long enough to tell the client anything (an
  // exit status, a clean channel close) instead of a lost connection.
  FreezeSessions();
  // SIGKILL also ends stopped processes, so they need not be resumed first. The listener is not
  // among its own descendants and goes on accepting connections.
  for (pid_t p : Descendants(pid_)) ::kill(p, SIGKILL);
}

// The connections stay open but nobody answers on them, until ThawSessions resumes the processes.
void SshServer::FreezeSessions() {
  // Processes forked while stopping are caught by the next round.
  for (int round = 0; round < 3; ++round) {
    for (pid_t p : Descendants(pid_)) ::kill(p, SIGSTOP);
  }
}

void SshServer::ThawSessions() {
  for (pid_t p : Descendants(pid_)) ::kill(p, SIGCONT);
}

// Counts processes, not sessions: one login may account for several.
int SshServer::SessionProcessCount() const { return static_cast<int>(Descendants(pid_).size()); }

std::string SshServer::Log() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

namespace {

// An account that exists with another shell is left with it and gives false. The results of the
// commands are ignored; the second lookup decides.
bool EnsureUser(const char* name, const char* shell) {
  if (::getpwnam(name) == nullptr) {
    Sh(std::string("useradd -m -s ") + shell + " " + name + " 2>/dev/null");
  }
  // "*": no password login, yet not locked, so that key logins are allowed.
  Sh(std::string("usermod -p '*' ") + name + " 2>/dev/null");
  struct passwd* pw = ::getpwnam(name);
  return pw != nullptr && std::string(pw->pw_shell) == shell;
}

}  // namespace

bool SshServer::EnsureFishUser() {
  if (::geteuid() != 0 || ::access("/usr/bin/fish", X_OK) != 0) return false;
  return EnsureUser(kFishUser, "/usr/bin/fish");
}

bool SshServer::EnsureChattyUser() {
  // fish reads its configuration for every command, interactive or not.
  if (::geteuid() != 0 || ::access("/usr/bin/fish", X_OK) != 0) return false;
  // An account left with another shell is switched first, because EnsureUser would turn it down.
  if (::getpwnam(kChattyUser) != nullptr) {
    Sh(std::string("usermod -s /usr/bin/fish ") + kChattyUser + " 2>/dev/null");
  }
  if (!EnsureUser(kChattyUser, "/usr/bin/fish")) return false;
  struct passwd* pw = ::getpwnam(kChattyUser);
  std::string dir = std::string(pw->pw_dir) + "/.config/fish";
  Sh("mkdir -p " + dir);
  std::ofstream(dir + "/config.fish") << "echo Welcome to the box\n";
  // Reading the file back also catches a directory or file that could not be written, as the steps
  // before report no errors.
  return ReadAll(dir + "/config.fish") == "echo Welcome to the box\n";
}

bool SshServer::EnsureSudoUser() {
  if (::geteuid() != 0 || ::access("/usr/bin/sudo", X_OK) != 0) return false;
  if (!EnsureUser(kSudoUser, "/bin/sh")) return false;
  std::string rule = std::string(kSudoUser) + " ALL=(ALL) NOPASSWD: ALL\n";
  std::string file = std::string("/etc/sudoers.d/") + kSudoUser;
  if (ReadAll(file) != rule) {
    // The rule is written under a temporary name, given its mode and then renamed, so sudo never
    // reads half a rule. It ignores names with a dot in this directory, and with them the ".tmp"
    // file.
    std::ofstream(file + ".tmp") << rule;
    ::chmod((file + ".tmp").c_str(), 0440);
    ::rename((file + ".tmp").c_str(), file.c_str());
  }
  // Asks sudo itself to list the user's rights, which fails if it does not accept its
  // configuration.
  return Sh(std::string("sudo -l -n -U ") + kSudoUser + " >/dev/null").err.ok();
}

namespace {

std::vector<pid_t> ProcessesWith(const std::vector<std::string>& argv) {
  std::string want;
  // /proc ends each argument with a zero byte, so the comparison is exact: {"sleep", "6"} does not
  // match a running "sleep 60".
  for (const std::string& a : argv) want += a + '\0';
  std::vector<pid_t> found;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* d = ::readdir(proc)) {
      pid_t pid = std::atoi(d->d_name);
      if (pid <= 0) continue;
      if (ReadAll("/proc/" + std::string(d->d_name) + "/cmdline") == want) found.push_back(pid);
    }
    ::closedir(proc);
  }
  return found;
}

}  // namespace

int CountProcesses(const std::vector<std::string>& argv) {
  return static_cast<int>(ProcessesWith(argv).size());
}

void KillProcesses(const std::vector<std::string>& argv) {
  // Does not wait for the processes to end, so a count taken right afterwards may still include
  // them.
  for (pid_t pid : ProcessesWith(argv)) ::kill(pid, SIGKILL);
}

std::optional<std::string> SshServer::TestUserPassword() {
  if (::geteuid() != 0) return std::nullopt;
  if (::getpwnam(kTestUser) == nullptr) {
    Sh(std::string("useradd -m -s /bin/sh ") + kTestUser + " 2>/dev/null");
    if (::getpwnam(kTestUser) == nullptr) return std::nullopt;
  }
  // One random password shared by every test process, kept where only root can read it.
  int fd = ::open(kPasswordFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::flock(fd, LOCK_EX);
  // Read only after the lock is held: the first process fills the empty file while the others
  // wait, and then they find its password.
  std::string password = ReadAll(kPasswordFile);
  if (password.empty()) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    static const char kHex[] = "0123456789abcdef";
    // 256 is a multiple of 16, so each hex digit is equally likely.
    for (int i = 0; i < 24; ++i) password += kHex[static_cast<unsigned char>(random.get()) % 16];
    [[maybe_unused]] ssize_t n = ::write(fd, password.data(), password.size());
  }
  // Set on every call, not only for a new password, so an account that was created again gets the
  // stored one. The lock is still held, which keeps these calls from running at the same time.
  RunResult r = Sh("echo '" + std::string(kTestUser) + ":" + password + "' | chpasswd");
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (r.err) return std::nullopt;
  return password;
}

}  // namespace mivo::sshfs::testing
