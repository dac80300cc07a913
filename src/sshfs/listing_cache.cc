/*
 * Keeps one timestamped map of names to attributes per directory, and answers a path by looking up
 * its parent's map and then its last component. One mutex guards the maps and a running entry
 * count, which must change together.
 */
#include "sshfs/listing_cache.h"

#include "core/path.h"

namespace mivo::sshfs {

namespace {

// Beyond this many entries the cache starts afresh: a walk of a huge tree must not pin its whole
// listing in memory.
constexpr size_t kMaxEntries = 200000;

}  // namespace

void ListingCache::Store(const std::string& dir, const std::vector<sftp::NameEntry>& entries) {
  Listing listing{Clock::now(), {}};
  listing.entries.reserve(entries.size());
  for (const sftp::NameEntry& e : entries) listing.entries.emplace(e.name, e.attrs);
  std::lock_guard lock(mu_);
  // The old listing of the same directory still counts here, so a refresh near the limit can also
  // empty the cache.
  if (total_ + entries.size() > kMaxEntries) {
    dirs_.clear();
    total_ = 0;
  }
  auto [it, inserted] = dirs_.try_emplace(dir);
  // Replacing 4 entries by 6 at a total of 10 gives 10 - 4 + 6 = 12. The map's size is counted,
  // since repeated names collapse in it.
  if (!inserted) total_ -= it->second.entries.size();
  total_ += listing.entries.size();
  it->second = std::move(listing);
}

ListingCache::Known ListingCache::Lookup(const std::string& path, sftp::Attrs* attrs) {
  if (path == "/" || !PathIsAbs(path)) return Known::kNothing;
  std::string dir = PathDir(path);
  std::string name = PathBase(path);
  std::lock_guard lock(mu_);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return Known::kNothing;
  if (Clock::now() - it->second.at > ttl_) {
    total_ -= it->second.entries.size();
    dirs_.erase(it);
    return Known::kNothing;
  }
  auto entry = it->second.entries.find(name);
  if (entry == it->second.entries.end()) return Known::kMissing;
  *attrs = entry->second;
  return Known::kPresent;
}

void ListingCache::ForgetDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return;
  total_ -= it->second.entries.size();
  dirs_.erase(it);
}

void ListingCache::Clear() {
  std::lock_guard lock(mu_);
  dirs_.clear();
  total_ = 0;
}

}  // namespace mivo::sshfs
