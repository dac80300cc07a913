#include "sshfs/remote_read.h"

#include <cerrno>
#include <deque>

#include "core/local_os.h"
#include "sshfs/sftp_batch.h"
#include "sshfs/sftp_results.h"

namespace mivo::sshfs {

namespace {

// Read requests in flight at most, of sftp::kChunk bytes each.
constexpr int kMaxWindow = 16;

class RemoteStream : public ReadStream {
 public:
  RemoteStream(std::shared_ptr<Connection> conn, std::string path, std::string handle,
               std::optional<uint64_t> size, int window)
      : conn_(std::move(conn)),
        path_(std::move(path)),
        handle_(std::move(handle)),
        batch_(*conn_),
        size_(size),
        window_(std::clamp(window, 1, kMaxWindow)) {}
  ~RemoteStream() override { (void)Close(); }

  std::expected<size_t, Error> Read(char* buf, size_t n) override {
    if (closed_) return std::unexpected(Errorf("read {}: file already closed", path_));
    if (n == 0) return 0;
    while (pos_ == buf_.size()) {
      if (eof_) return 0;
      if (Error err = Fill()) return std::unexpected(err);
    }
    size_t take = std::min(n, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

  // Everything from the current position to the end.
  Error ReadAll(std::string& out) {
    while (true) {
      out.append(buf_, pos_);
      pos_ = buf_.size();
      if (eof_) return {};
      if (Error err = Fill()) return err;
    }
  }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    // Nobody waits for the close of a file that was only read.
    batch_.AbandonAll();
    batch_.AddDiscarded(sftp::Close(handle_));
    (void)batch_.Send();
    return {};
  }

 private:
  struct Pending {
    size_t index;
    uint64_t offset;
    uint32_t length;
  };

  // Keeps the window of reads full: up to the known size, then one read past it, which answers
  // "end of file" unless the file grew.
  void Issue() {
    while (static_cast<int>(inflight_.size()) < window_) {
      uint32_t length = sftp::kChunk;
      if (size_) {
        if (next_offset_ >= *size_) {
          if (probe_sent_) break;
          probe_sent_ = true;
        } else {
          length = static_cast<uint32_t>(std::min<uint64_t>(sftp::kChunk, *size_ - next_offset_));
        }
      }
      size_t index = batch_.Add(sftp::Read(handle_, next_offset_, length));
      inflight_.push_back({index, next_offset_, length});
      next_offset_ += length;
    }
  }

  // Takes the next reply in file order into buf_, or learns the end.
  Error Fill() {
    if (inflight_.empty()) Issue();
    Pending p = inflight_.front();
    inflight_.pop_front();
    auto reply = batch_.Get(p.index, "a read");
    if (!reply) return Errorf("read {}: {}", path_, reply.error());
    if (reply->type == sftp::kStatus && reply->status == sftp::kEof) {
      eof_ = true;
      batch_.AbandonAll();
      inflight_.clear();
      return {};
    }
    if (reply->type != sftp::kData) return ReplyError("read", path_, *reply);
    buf_ = std::move(reply->data);
    pos_ = 0;
    if (size_ && p.offset >= *size_) size_.reset();  // the file grew since it was opened
    if (buf_.size() < p.length) {
      // A short answer leaves a gap before the reads already sent: drop them, go on from here.
      batch_.AbandonAll();
      inflight_.clear();
      next_offset_ = p.offset + buf_.size();
      size_.reset();
      probe_sent_ = false;
    }
    window_ = std::min(window_ * 2, kMaxWindow);
    Issue();
    return {};
  }

  std::shared_ptr<Connection> conn_;
  std::string path_;
  std::string handle_;
  SftpBatch batch_;
  std::optional<uint64_t> size_;
  int window_;
  uint64_t next_offset_ = 0;
  bool probe_sent_ = false;
  std::deque<Pending> inflight_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool closed_ = false;
};

std::expected<std::unique_ptr<RemoteStream>, Error> OpenStream(
    const std::shared_ptr<Connection>& conn, const std::string& path, const OpenOptions& options) {
  SftpBatch batch(*conn);
  size_t open = batch.Add(sftp::Open(path, sftp::kOpenRead, {}));
  std::optional<size_t> stat;
  if (!options.size) stat = batch.Add(sftp::Stat(path));
  auto handle = ExpectHandle(batch.Get(open, "an open"), "open", path);
  if (!handle) return std::unexpected(handle.error());
  std::optional<uint64_t> size = options.size;
  if (stat) {
    // The size as the open saw it; without it the reads go on until the end is reported.
    auto attrs = ExpectAttrs(batch.Get(*stat), "stat", path);
    if (attrs && TypeBits(*attrs) == kModeDir) {
      batch.AddDiscarded(sftp::Close(*handle));
      (void)batch.Send();
      return std::unexpected(PathError("read", path, EISDIR));
    }
    if (attrs && (attrs->flags & sftp::kAttrSize)) size = attrs->size;
  }
  return std::make_unique<RemoteStream>(conn, path, std::move(*handle), size,
                                        options.initial_window);
}

}  // namespace

std::expected<std::unique_ptr<ReadStream>, Error> OpenRemoteFile(
    const std::shared_ptr<Connection>& conn, const std::string& path, const OpenOptions& options) {
  auto stream = OpenStream(conn, path, options);
  if (!stream) return std::unexpected(stream.error());
  return std::unique_ptr<ReadStream>(std::move(*stream));
}

std::expected<std::string, Error> ReadRemoteFile(const std::shared_ptr<Connection>& conn,
                                                 const std::string& path,
                                                 std::optional<uint64_t> size) {
  auto stream = OpenStream(conn, path, OpenOptions{size, kMaxWindow});
  if (!stream) return std::unexpected(stream.error());
  std::string data;
  if (size) data.reserve(static_cast<size_t>(std::min<uint64_t>(*size, 1ull << 30)));
  if (Error err = (*stream)->ReadAll(data)) return std::unexpected(err);
  (void)(*stream)->Close();
  return data;
}

}  // namespace mivo::sshfs
