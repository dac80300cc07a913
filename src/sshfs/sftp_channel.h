// SftpChannel: one SFTP session over an SSH channel. Assigns request ids, frames requests into the
// channel as its window allows, parses the replies as they arrive and keeps them until their
// requester takes them; a reply nobody waits for any more is dropped on arrival.
//
// Not thread-safe: used only by the holder of the connection's lease (the channel's callbacks run
// inside libssh calls made by that holder).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "sshfs/sftp_wire.h"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_channel_callbacks_struct;

namespace mivo::sshfs {

class SftpChannel {
 public:
  // Takes over `channel` (new, not yet opened) and receives everything it carries from now on.
  explicit SftpChannel(ssh_channel_struct* channel);
  // Detaches the callbacks and frees the channel.
  ~SftpChannel();
  SftpChannel(const SftpChannel&) = delete;
  SftpChannel& operator=(const SftpChannel&) = delete;

  ssh_channel_struct* channel() const { return channel_; }
  // Queues the INIT packet, once the server program runs on the channel.
  void Start();
  // The server's VERSION, once it arrived.
  const std::optional<sftp::Version>& version() const { return version_; }
  bool HasExtension(std::string_view name) const;

  // Queues a request and returns its id; it is written by the next Flush.
  uint32_t Queue(const sftp::Request& req);
  // Queues a request whose reply nobody will take.
  void QueueDiscarded(const sftp::Request& req);
  // The reply to `id` if it arrived (taken only once).
  std::optional<sftp::Reply> Take(uint32_t id);
  // The reply to `id` is no longer wanted.
  void Abandon(uint32_t id);
  // Writes queued requests as far as the channel window takes them, without waiting.
  void Flush();
  bool HasUnsent() const { return sent_ < out_.size(); }

  // Why the session cannot be used (the server ended it, sent garbage, the channel failed); empty
  // while it can.
  const Error& broken() const { return broken_; }

 private:
  static int OnData(ssh_session_struct*, ssh_channel_struct*, void* data, uint32_t len,
                    int is_stderr, void* self);
  static void OnClose(ssh_session_struct*, ssh_channel_struct*, void* self);
  void Parse();
  void Break(Error why);

  ssh_channel_struct* channel_;
  std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
  std::string out_;  // framed requests; out_[sent_..] not yet written
  size_t sent_ = 0;
  std::string in_;  // received bytes not yet parsed
  std::string stderr_;
  uint32_t next_id_ = 1;
  std::set<uint32_t> pending_;  // waited for
  std::unordered_map<uint32_t, sftp::Reply> replies_;
  std::optional<sftp::Version> version_;
  Error broken_;
};

}  // namespace mivo::sshfs
