// ListingCache: what the latest directory listings said about their entries, so that the stat of
// a file a walk has just listed, or of a name it did not list, costs no round trip. A listing is
// trusted for a short time only (a tool call's walk and the checks that follow it), and is dropped
// by every change made through the filesystem: a write forgets its directory, a remote command
// forgets everything. Changes made on the host by others show after at most that time.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sshfs/sftp_wire.h"

namespace mivo::sshfs {

class ListingCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ListingCache(std::chrono::milliseconds ttl) : ttl_(ttl) {}

  // The entries of the directory `dir` (an absolute, clean path), as lstat sees them.
  void Store(const std::string& dir, const std::vector<sftp::NameEntry>& entries);

  enum class Known { kNothing, kMissing, kPresent };
  // What a fresh listing of the directory of `path` (absolute, clean) says about it; `attrs` is
  // filled when present.
  Known Lookup(const std::string& path, sftp::Attrs* attrs);

  void ForgetDir(const std::string& dir);
  void Clear();

 private:
  struct Listing {
    Clock::time_point at;
    std::unordered_map<std::string, sftp::Attrs> entries;
  };
  const std::chrono::milliseconds ttl_;
  std::mutex mu_;
  std::unordered_map<std::string, Listing> dirs_;  // guarded by mu_
  size_t total_ = 0;                               // guarded by mu_: entries over all listings
};

}  // namespace mivo::sshfs
