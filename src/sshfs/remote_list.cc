/*
 * Lists many remote directories over SFTP, sharing round trips by having requests for up to 64 of
 * them in flight together. Each window goes through one batch: all opens are queued first, then
 * reads are queued and collected in rounds until every directory has ended or failed, and last the
 * handles are closed. Results keep the order of the input paths, and a directory that fails to
 * open or read puts an error in its own slot only.
 */
#include "sshfs/remote_list.h"

#include "sshfs/sftp_batch.h"
#include "sshfs/sftp_results.h"

namespace mivo::sshfs {

namespace {

// Directories opened at once, and READDIR requests in flight per directory (most are answered by
// the first; the others then say "end of file").
constexpr size_t kDirWindow = 64;
constexpr int kReadsAhead = 2;

// An empty handle means the open failed, so there is nothing to close. The reads are batch indexes
// of the current round only.
struct OpenDir {
  std::string handle;
  std::vector<size_t> reads;
  bool done = false;
};

void ListWindow(Connection& conn, const std::vector<std::string>& paths, size_t begin, size_t end,
                std::vector<Listing>& out) {
  SftpBatch batch(conn);
  std::vector<size_t> opens;
  for (size_t i = begin; i < end; ++i) opens.push_back(batch.Add(sftp::Opendir(paths[i])));
  std::vector<OpenDir> dirs(end - begin);
  auto read_more = [&](OpenDir& dir) {
    dir.reads.clear();
    for (int r = 0; r < kReadsAhead; ++r) dir.reads.push_back(batch.Add(sftp::Readdir(dir.handle)));
  };
  for (size_t k = 0; k < dirs.size(); ++k) {
    auto handle = ExpectHandle(batch.Get(opens[k], "an opendir"), "open", paths[begin + k]);
    if (!handle) {
      out[begin + k] = std::unexpected(handle.error());
      dirs[k].done = true;
      continue;
    }
    out[begin + k] = std::vector<sftp::NameEntry>();
    dirs[k].handle = std::move(*handle);
    read_more(dirs[k]);
  }
  bool pending = true;
  while (pending) {
    pending = false;
    for (size_t k = 0; k < dirs.size(); ++k) {
      OpenDir& dir = dirs[k];
      if (dir.done) continue;
      const std::string& path = paths[begin + k];
      // Replies are taken in request order. Three replies with names take two rounds: two in the
      // first, then the third and the end of file.
      for (size_t index : dir.reads) {
        auto reply = batch.Get(index, "a directory listing");
        if (!reply) {
          // The error replaces entries already gathered, so a partial listing is never returned.
          out[begin + k] = std::unexpected(Errorf("readdirent {}: {}", path, reply.error()));
          dir.done = true;
          break;
        }
        if (reply->type == sftp::kStatus && reply->status == sftp::kEof) {
          dir.done = true;
          break;
        }
        if (reply->type != sftp::kName) {
          out[begin + k] = std::unexpected(ReplyError("readdirent", path, *reply));
          dir.done = true;
          break;
        }
        for (sftp::NameEntry& e : reply->names) {
          if (!e.name.empty() && e.name != "." && e.name != "..") {
            out[begin + k]->push_back(std::move(e));
          }
        }
      }
      if (!dir.done) {
        read_more(dir);
        pending = true;
      }
    }
  }
  // The unanswered reads of finished directories are dropped; nobody waits for the closes.
  batch.AbandonAll();
  for (const OpenDir& dir : dirs) {
    if (!dir.handle.empty()) batch.AddDiscarded(sftp::Close(dir.handle));
  }
  (void)batch.Send();
}

}  // namespace

std::vector<Listing> ListDirectories(Connection& conn, const std::vector<std::string>& paths) {
  std::vector<Listing> out(paths.size());
  // 150 paths make windows 0-64, 64-128 and 128-150, one after the other.
  for (size_t begin = 0; begin < paths.size(); begin += kDirWindow) {
    ListWindow(conn, paths, begin, std::min(paths.size(), begin + kDirWindow), out);
  }
  return out;
}

}  // namespace mivo::sshfs
