// SSHFS: the FS of a remote host. Files go through one SFTP session, commands through SSH exec
// channels of the same connection. In superuser mode the SFTP server runs under sudo (started
// through an exec channel of that connection) and every command is prefixed with sudo.
//
// Thread-safe: tool calls use it concurrently, each with its own requests in flight (see
// Connection for how libssh use is serialized and how a silent server is handled). Requests are
// pipelined: a small file is read in two round trips, a directory listed in two, a large file with
// many reads in flight. Recent listings answer Stat and Lstat of the names they hold (see
// ListingCache). There is no reconnection: after the connection drops every operation fails with
// "connection to <host> lost: ...", an error that wraps ErrConnectionLost. Close ends it; later
// calls fail with "connection to <host> closed: ...", which wraps ErrConnectionClosed.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/fs.h"
#include "sshfs/connection.h"
#include "sshfs/listing_cache.h"
#include "sshfs/read_ahead.h"
#include "sshfs/remote_find.h"
#include "sshfs/ssh_config.h"

namespace mivo::sshfs {

class SSHFS : public FS {
 public:
  SSHFS(std::shared_ptr<Connection> conn, bool sudo);
  ~SSHFS() override;

  [[nodiscard]] std::expected<std::unique_ptr<ReadStream>, Error> Open(
      const std::string& path) override;
  [[nodiscard]] std::expected<std::string, Error> ReadFile(const std::string& path) override;
  // Writes by the rules of remote_write.h: a temporary file renamed over the target where that
  // keeps what the file was (owner, group, mode, links), in place otherwise; a full disk says
  // "no space left on the remote device".
  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override;
  [[nodiscard]] std::expected<std::vector<DirEntry>, Error> ReadDir(
      const std::string& path) override;
  [[nodiscard]] std::expected<FileInfo, Error> Stat(const std::string& path) override;
  [[nodiscard]] std::expected<FileInfo, Error> Lstat(const std::string& path) override;
  [[nodiscard]] std::expected<std::string, Error> RealPath(const std::string& path) override;
  [[nodiscard]] std::expected<std::string, Error> ReadLink(const std::string& path) override;
  // The program runs in the working directory (the login user's home directory until one is
  // set), each argument one word, whatever the login shell; cancelling the context ends the
  // program and everything it started on the host.
  RunResult Run(const CancelCtx& ctx, const std::string& name,
                const std::vector<std::string>& args) override;
  // The root is followed when it is a symbolic link; nothing below it ever is. The whole tree is
  // listed in one exchange where the host is distant and has GNU find; otherwise the listings of
  // the directories below are fetched over SFTP ahead of the walk, several at once; once a few
  // hundred have been listed, one find lists the whole tree beside them, and the walk takes the
  // rest from it if it comes before the walk is done. Either way the
  // listings answer Stat and Lstat of what they hold for a while.
  Error WalkDir(const std::string& root, const WalkDirFunc& fn) override;
  // The host's own grep chooses the files (see remote_select.h), their attributes asked in
  // batches; they are read ahead in their order, and a walk of the tree soon after reads ahead
  // only those.
  [[nodiscard]] std::optional<std::vector<HeldFile>> FilesHolding(
      const CancelCtx& ctx, const std::string& root,
      const std::vector<std::string>& literals) override;
  // Backslashes become "/".
  std::string ToSlash(const std::string& path) const override;

  FSKind Kind() const override { return FSKind::kRemote; }
  // RemoteLabel, ConnectedAddr, WorkDir and, once the connection is gone, why.
  RemoteEndpoint Remote() const override;
  // Ends the SFTP session and the connection without waiting for the server; a second call does
  // nothing.
  Error Close() override;

  bool sudo() const { return sudo_; }
  // The target as the user typed it; set by the /ssh command after connecting.
  std::string RemoteLabel() const;
  void SetRemoteLabel(std::string label);
  // The directory `requested` names on the host, absolute, clean and with its links resolved:
  // relative to the login directory, "~" and "~/..." in it; empty means the login directory
  // itself. An error when it is missing or not a directory.
  [[nodiscard]] std::expected<std::string, Error> ProjectDir(const std::string& requested);
  // Where remote commands start; empty for the login directory.
  std::string WorkDir() const;
  void SetWorkDir(std::string dir);
  // Whether a round trip to the host is long (measured once).
  bool HostIsDistant();
  // The whole tree under an absolute `root` from one find on the host, its listings remembered;
  // nothing when the host cannot, or is so near that listing directories costs less.
  std::optional<FoundTree> FindAll(const std::string& root);
  // The same, however near the host; cancelling `ctx` gives it up.
  std::optional<FoundTree> FindWhole(const std::string& root, const CancelCtx& ctx = CancelCtx());
  // The peer's "address:port".
  const std::string& ConnectedAddr() const { return conn_->RemoteAddr(); }

 private:
  class Walker;
  // What the server says about `path`; `follow` for stat, otherwise lstat.
  [[nodiscard]] std::expected<FileInfo, Error> StatPath(const std::string& path, bool follow);
  // Lists directories, several at once, and remembers the listings.
  std::vector<std::expected<std::vector<sftp::NameEntry>, Error>> List(
      const std::vector<std::string>& paths);
  // An error of a lost or closed connection begins "connection to <host> lost: " (or "closed: "),
  // the host as the user named it; any other error is unchanged.
  Error Reported(const Error& err) const;
  template <typename T>
  std::expected<T, Error> Reported(std::expected<T, Error> r) const {
    if (!r) return std::unexpected(Reported(r.error()));
    return r;
  }
  // Everything remembered about the remote files is dropped (a change was made through us).
  void Forget();

  std::shared_ptr<Connection> conn_;
  const bool sudo_;
  ListingCache listings_;
  ReadAhead read_ahead_;
  mutable std::mutex label_mu_;
  std::string remote_label_;                // guarded by label_mu_
  std::string work_dir_;                    // guarded by label_mu_
  std::atomic<int64_t> round_trip_us_{-1};  // -1 until measured
};

[[nodiscard]] std::expected<std::shared_ptr<SSHFS>, Error> NewSSHFS(const SSHConfig& cfg);
// With other time limits than the defaults (tests of silent servers).
[[nodiscard]] std::expected<std::shared_ptr<SSHFS>, Error> NewSSHFS(const SSHConfig& cfg,
                                                                    const Limits& limits);

// Runs raw POSIX shell code on the host; its output on success, the error alone otherwise.
[[nodiscard]] std::expected<std::string, Error> RunSSHCommand(const CancelCtx& ctx,
                                                              Connection& conn,
                                                              const std::string& line);

}  // namespace mivo::sshfs
