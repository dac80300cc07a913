// ReadAhead: reads small files ahead of a reader that goes through the files of a walk one after
// the other (grep reading what its walk has just listed). Once two files close to each other in
// the walk's order have been opened, the following ones are read, many at once, so that their
// opens find the content already here: one round trip per window of files instead of two per
// file. What was read ahead is handed out once, only shortly after the walk, and forgotten on
// every change made through the filesystem; anything unexpected (a file that changed size, a
// failed read) is left to the reader's own read.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "sshfs/connection.h"

namespace mivo::sshfs {

class ReadAhead {
 public:
  using Clock = std::chrono::steady_clock;
  struct WalkedFile {
    std::string path;
    uint64_t size = 0;
  };

  ReadAhead(Connection& conn, std::chrono::milliseconds lifetime)
      : conn_(conn), lifetime_(lifetime) {}

  // The regular files of the latest walk, in its order, with the sizes its listings gave.
  void SetWalk(std::vector<WalkedFile> files);
  // From now on, for a while, only these of a walk's files are read ahead (the reader skips the
  // others): the latest walk's and those of walks to come. Before or after the walk alike.
  void Restrict(std::vector<std::string> paths);
  // The content of `path` when it was read ahead (waiting for it while in flight); nullopt when
  // it was not, and the caller reads the file itself.
  std::optional<std::string> Take(const std::string& path);
  // Forgets the walk and everything read ahead.
  void Clear();

 private:
  struct Job;
  // With the connection's lease: sends and collects the requests of every job in flight.
  void Advance(Connection::Lease& lease);

  Connection& conn_;
  const std::chrono::milliseconds lifetime_;

  // Takes the files of the walk that the restriction, while fresh, lets through.
  void Select();

  std::mutex mu_;
  std::vector<WalkedFile> walked_;                 // guarded by mu_: every file of the walk
  std::unordered_set<std::string> only_;           // guarded by mu_: empty for no restriction
  Clock::time_point restricted_at_;                // guarded by mu_
  std::vector<WalkedFile> files_;                  // guarded by mu_: those read ahead
  std::unordered_map<std::string, size_t> index_;  // guarded by mu_: path -> position in files_
  Clock::time_point walked_at_;                    // guarded by mu_
  int64_t last_taken_ = -1;                        // guarded by mu_
  size_t started_up_to_ = 0;                       // guarded by mu_: jobs exist below this
  std::map<size_t, std::shared_ptr<Job>> jobs_;    // guarded by mu_: by position in files_
  std::vector<std::shared_ptr<Job>> in_flight_;    // guarded by mu_
};

}  // namespace mivo::sshfs
