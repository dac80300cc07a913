/*
 * Collects SFTP requests and moves them through the connection's SftpChannel. Add only appends to
 * the entry list; Get and Send take the lease and let SendUnsent queue and flush whatever has not
 * gone out yet. Get then polls the channel for the id its entry was given. AbandonAll, which the
 * destructor also runs, tells the channel which replies are no longer awaited.
 */
#include "sshfs/sftp_batch.h"

#include "sshfs/sftp_channel.h"

namespace mivo::sshfs {

namespace {

Error NoSession() { return Error::New("sftp: no SFTP session"); }

}  // namespace

SftpBatch::~SftpBatch() { AbandonAll(); }

size_t SftpBatch::Add(sftp::Request req) {
  entries_.push_back(Entry{std::move(req)});
  return entries_.size() - 1;
}

void SftpBatch::AddDiscarded(sftp::Request req) {
  entries_.push_back(Entry{std::move(req), /*discarded=*/true});
}

Error SftpBatch::SendUnsent(Connection::Lease& lease) {
  SftpChannel* sftp = lease.sftp();
  if (sftp == nullptr) return NoSession();
  if (Error lost = lease.Broken()) return lost;
  if (const Error& broken = sftp->broken()) return broken;
  bool any = false;
  for (Entry& e : entries_) {
    if (e.sent) continue;
    // Set before queuing, so the repeated calls from Get's wait put each request on the wire once.
    e.sent = true;
    any = true;
    if (e.discarded) {
      sftp->QueueDiscarded(e.req);
    } else {
      e.id = sftp->Queue(e.req);
    }
    e.req.body.clear();  // written data need not be kept twice
  }
  if (any) sftp->Flush();
  // A failed write usually means a dead connection, which says more.
  if (sftp->broken()) return lease.Broken() ? lease.Broken() : sftp->broken();
  return {};
}

Error SftpBatch::Send() {
  Error failure;
  Error err = conn_.Await(conn_.ReplyWait(), "an SFTP request", [&](Connection::Lease& lease) {
    failure = SendUnsent(lease);
    return true;
  });
  return err ? err : failure;
}

// The index must come from Add: a discarded entry never receives an id, so no reply would ever
// match it. Returning false from the callback keeps the wait going, true ends it with either a
// reply or a failure.
std::expected<sftp::Reply, Error> SftpBatch::Get(size_t index, std::string_view what) {
  Entry& e = entries_.at(index);
  if (e.taken) return std::unexpected(Error::New("sftp: reply already taken"));
  std::optional<sftp::Reply> reply;
  Error failure;
  Error err = conn_.Await(conn_.ReplyWait(), what, [&](Connection::Lease& lease) {
    if (Error sent = SendUnsent(lease)) {
      failure = sent;
      return true;
    }
    SftpChannel* sftp = lease.sftp();
    reply = sftp->Take(e.id);
    if (reply) return true;
    if (sftp->broken()) {
      failure = lease.Broken() ? lease.Broken() : sftp->broken();
      return true;
    }
    return false;
  });
  if (err) return std::unexpected(err);
  if (failure) return std::unexpected(failure);
  e.taken = true;
  return std::move(*reply);
}

// The lease is taken only when a sent request still awaits its reply. Clearing the entries
// invalidates earlier indices, and the next Add returns 0 again.
void SftpBatch::AbandonAll() {
  bool any = false;
  for (const Entry& e : entries_) any = any || (e.sent && !e.discarded && !e.taken);
  if (any) {
    Connection::Lease lease(conn_);
    if (!lease.Acquire(Connection::Wait{}, /*cleanup=*/true) && lease.sftp() != nullptr) {
      for (Entry& e : entries_) {
        if (e.sent && !e.discarded && !e.taken) lease.sftp()->Abandon(e.id);
      }
    }
  }
  // Requests never sent are simply forgotten.
  entries_.clear();
}

bool SftpBatch::HasExtension(std::string_view name) {
  Connection::Lease lease(conn_);
  if (lease.Acquire(conn_.ReplyWait()) || lease.sftp() == nullptr) return false;
  return lease.sftp()->HasExtension(name);
}

}  // namespace mivo::sshfs
