// SftpBatch: SFTP requests sent together over the connection's SFTP session and answered in any
// order, so that a batch costs one round trip however many requests it holds. Each reply is
// awaited within the connection's request time limit. Requests still unanswered when the batch
// ends are abandoned: their replies are dropped on arrival.
//
// One batch belongs to one thread; any number of batches may be in flight on a connection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/error.h"
#include "sshfs/connection.h"
#include "sshfs/sftp_wire.h"

namespace mivo::sshfs {

class SftpBatch {
 public:
  explicit SftpBatch(Connection& conn) : conn_(conn) {}
  ~SftpBatch();
  SftpBatch(const SftpBatch&) = delete;
  SftpBatch& operator=(const SftpBatch&) = delete;

  // Adds a request, sent at the next Get or Send; returns its index in the batch.
  size_t Add(sftp::Request req);
  // Adds a request whose reply nobody wants (closing a handle after reading).
  void AddDiscarded(sftp::Request req);
  // Sends what was added, without waiting for replies.
  Error Send();
  // The reply to request `index`, waiting for it. `what` names the operation in a time-out.
  [[nodiscard]] std::expected<sftp::Reply, Error> Get(size_t index,
                                                      std::string_view what = "an SFTP request");
  // Drops every request not answered yet.
  void AbandonAll();
  // Whether the session offers an extension ("posix-rename@openssh.com", ...).
  bool HasExtension(std::string_view name);

 private:
  struct Entry {
    sftp::Request req;
    bool discarded = false;
    bool sent = false;
    bool taken = false;
    uint32_t id = 0;
  };
  // Queues and flushes every unsent request; with the lease.
  Error SendUnsent(Connection::Lease& lease);

  Connection& conn_;
  std::vector<Entry> entries_;
};

}  // namespace mivo::sshfs
