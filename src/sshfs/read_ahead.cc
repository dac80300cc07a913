#include "sshfs/read_ahead.h"

#include <cstdlib>

#include "sshfs/sftp_channel.h"

namespace mivo::sshfs {

namespace {

// Files read ahead of the furthest one taken, at most kWindow of them and about kWindowBytes of
// their listed sizes, and how close to it a take must be to continue a scan (several threads take
// neighbouring files in any order). A deep window keeps a distant host busy: each window costs
// two round trips however many files it holds.
constexpr size_t kWindow = 256;
constexpr uint64_t kWindowBytes = 8 * 1024 * 1024;
constexpr int64_t kNear = 8;
// Larger files are left to their reader, which streams them.
constexpr uint64_t kMaxFileSize = 256 * 1024;

}  // namespace

// One file read ahead. Its path and size are fixed; the rest is used only with the connection's
// lease.
struct ReadAhead::Job {
  Job(std::string p, uint64_t s) : path(std::move(p)), size(s) {}
  const std::string path;
  const uint64_t size;
  enum class Stage { kNew, kOpening, kReading, kDone } stage = Stage::kNew;
  uint32_t open_id = 0;
  std::vector<uint32_t> read_ids;  // the last one asks for one byte past the listed size
  std::vector<uint32_t> lengths;   // what each read must bring back
  std::vector<std::optional<sftp::Reply>> replies;
  std::optional<std::string> content;  // once done: nullopt when the reader must read itself
};

void ReadAhead::SetWalk(std::vector<WalkedFile> files) {
  std::lock_guard lock(mu_);
  walked_ = std::move(files);
  walked_at_ = Clock::now();
  Select();
}

void ReadAhead::Restrict(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  only_ = std::unordered_set<std::string>(std::make_move_iterator(paths.begin()),
                                          std::make_move_iterator(paths.end()));
  restricted_at_ = Clock::now();
  // A restriction to nothing lets nothing through.
  if (only_.empty()) only_.insert("");
  Select();
}

void ReadAhead::Select() {
  if (!only_.empty() && Clock::now() - restricted_at_ > lifetime_) only_.clear();
  files_.clear();
  for (const WalkedFile& file : walked_) {
    if (only_.empty() || only_.contains(file.path)) files_.push_back(file);
  }
  index_.clear();
  for (size_t i = 0; i < files_.size(); ++i) index_.emplace(files_[i].path, i);
  last_taken_ = -1;
  started_up_to_ = 0;
  jobs_.clear();  // jobs still in flight finish unseen
}

void ReadAhead::Clear() {
  {
    std::lock_guard lock(mu_);
    only_.clear();
  }
  SetWalk({});
}

void ReadAhead::Advance(Connection::Lease& lease) {
  SftpChannel* sftp = lease.sftp();
  if (sftp == nullptr || sftp->broken()) return;
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    jobs = in_flight_;
  }
  bool queued = false;
  for (const std::shared_ptr<Job>& job : jobs) {
    switch (job->stage) {
      case Job::Stage::kNew:
        job->open_id = sftp->Queue(sftp::Open(job->path, sftp::kOpenRead, {}));
        job->stage = Job::Stage::kOpening;
        queued = true;
        break;
      case Job::Stage::kOpening: {
        auto reply = sftp->Take(job->open_id);
        if (!reply) break;
        if (reply->type != sftp::kHandle) {
          job->stage = Job::Stage::kDone;
          break;
        }
        // The last read asks for one byte more than the listed size: a regular file's read comes
        // back short only at its end, so getting exactly the rest shows where the file ends.
        for (uint64_t offset = 0; offset < job->size || offset == 0; offset += sftp::kChunk) {
          uint32_t length =
              static_cast<uint32_t>(std::min<uint64_t>(sftp::kChunk, job->size - offset));
          uint32_t ask = offset + length == job->size ? length + 1 : length;
          job->read_ids.push_back(sftp->Queue(sftp::Read(reply->data, offset, ask)));
          job->lengths.push_back(length);
        }
        job->replies.resize(job->read_ids.size());
        sftp->QueueDiscarded(sftp::Close(reply->data));
        job->stage = Job::Stage::kReading;
        queued = true;
        break;
      }
      case Job::Stage::kReading: {
        bool all = true;
        for (size_t i = 0; i < job->read_ids.size(); ++i) {
          if (!job->replies[i]) job->replies[i] = sftp->Take(job->read_ids[i]);
          all = all && job->replies[i].has_value();
        }
        if (!all) break;
        // Exactly the listed size, then the end: anything else is left to the reader.
        std::string content;
        bool exact = true;
        for (size_t i = 0; i < job->replies.size() && exact; ++i) {
          const sftp::Reply& r = *job->replies[i];
          bool at_end = job->lengths[i] == 0 && r.type == sftp::kStatus && r.status == sftp::kEof;
          exact = at_end || (r.type == sftp::kData && r.data.size() == job->lengths[i]);
          if (exact) content += r.data;
        }
        if (exact) job->content = std::move(content);
        job->replies.clear();
        job->stage = Job::Stage::kDone;
        break;
      }
      case Job::Stage::kDone:
        break;
    }
  }
  if (queued) sftp->Flush();
  std::lock_guard lock(mu_);
  std::erase_if(in_flight_, [](const auto& job) { return job->stage == Job::Stage::kDone; });
}

std::optional<std::string> ReadAhead::Take(const std::string& path) {
  std::shared_ptr<Job> mine;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    auto found = index_.find(path);
    if (found == index_.end() || Clock::now() - walked_at_ > lifetime_) return std::nullopt;
    // A reader still going through the walk keeps what was read ahead fresh.
    walked_at_ = Clock::now();
    int64_t i = static_cast<int64_t>(found->second);
    bool scanning = last_taken_ >= 0 && std::llabs(i - last_taken_) <= kNear;
    last_taken_ = std::max(last_taken_, i);
    if (auto job = jobs_.find(found->second); job != jobs_.end()) {
      mine = job->second;
      jobs_.erase(job);
    }
    if (scanning) {
      size_t limit = std::min(files_.size(), found->second + 1 + kWindow);
      uint64_t bytes = 0;
      for (size_t k = found->second + 1; k < std::min(limit, started_up_to_); ++k) {
        if (files_[k].size <= kMaxFileSize) bytes += files_[k].size;
      }
      size_t k = std::max(started_up_to_, found->second + 1);
      for (; k < limit && bytes < kWindowBytes; ++k) {
        if (files_[k].size > kMaxFileSize) continue;
        bytes += files_[k].size;
        auto job = std::make_shared<Job>(files_[k].path, files_[k].size);
        jobs_.emplace(k, job);
        in_flight_.push_back(job);
        started = true;
      }
      started_up_to_ = std::max(started_up_to_, k);
    }
    // Files the reader skipped are not kept for long.
    while (!jobs_.empty() && jobs_.begin()->first + 2 * kWindow < found->second) {
      jobs_.erase(jobs_.begin());
    }
  }
  if (!mine && !started) return std::nullopt;
  Error err = conn_.Await(conn_.ReplyWait(), "a read ahead", [&](Connection::Lease& lease) {
    Advance(lease);
    return !mine || mine->stage == Job::Stage::kDone;
  });
  if (err || !mine) return std::nullopt;
  return std::move(mine->content);
}

}  // namespace mivo::sshfs
