/*
 * Turns a libssh channel into a queue of SFTP requests and a table of replies matched by id.
 * Requests are framed into an output buffer that Flush hands to the channel as far as its window
 * allows. Incoming bytes arrive through callbacks, collect in an input buffer and are parsed
 * there: the first packet must be the server's version, later ones are replies, kept only while
 * their id is still pending. The first failure is recorded for good and stops both sending and
 * parsing.
 */
#include "sshfs/sftp_channel.h"

#include <algorithm>

#include "core/log.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "sshfs/ssh_library.h"

namespace mivo::sshfs {

namespace {

// At most this much is handed to libssh per Flush, so one write to the socket stays small.
constexpr size_t kWriteSlice = 256 * 1024;

}  // namespace

SftpChannel::SftpChannel(ssh_channel channel)
    : channel_(channel), callbacks_(std::make_unique<ssh_channel_callbacks_struct>()) {
  *callbacks_ = {};
  ssh_callbacks_init(callbacks_.get());
  callbacks_->userdata = this;
  callbacks_->channel_data_function = OnData;
  callbacks_->channel_close_function = OnClose;
  callbacks_->channel_eof_function = [](ssh_session s, ssh_channel c, void* self) {
    OnClose(s, c, self);
  };
  Ssh().ssh_set_channel_callbacks(channel_, callbacks_.get());
}

// Assigns rather than appends, so it must come before any request is queued; the bytes leave with
// the next Flush.
void SftpChannel::Start() { out_ = sftp::InitPacket(); }

SftpChannel::~SftpChannel() {
  // Unhooked before the free, so that nothing libssh does while freeing calls into an object being
  // destroyed.
  Ssh().ssh_remove_channel_callbacks(channel_, callbacks_.get());
  Ssh().ssh_channel_free(channel_);
}

bool SftpChannel::HasExtension(std::string_view name) const {
  return version_ && std::find(version_->extensions.begin(), version_->extensions.end(), name) !=
                         version_->extensions.end();
}

uint32_t SftpChannel::Queue(const sftp::Request& req) {
  uint32_t id = next_id_++;
  out_ += sftp::Frame(req, id);
  pending_.insert(id);
  return id;
}

// The id is used up but never enters pending_, so Parse drops the reply.
void SftpChannel::QueueDiscarded(const sftp::Request& req) { out_ += sftp::Frame(req, next_id_++); }

// Empty both while the reply is outstanding and for an id already taken or abandoned.
std::optional<sftp::Reply> SftpChannel::Take(uint32_t id) {
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  sftp::Reply reply = std::move(it->second);
  replies_.erase(it);
  return reply;
}

void SftpChannel::Abandon(uint32_t id) {
  pending_.erase(id);
  replies_.erase(id);
}

void SftpChannel::Flush() {
  while (!broken_ && sent_ < out_.size()) {
    size_t n = std::min(out_.size() - sent_, kWriteSlice);
    int wrote = Ssh().ssh_channel_write(channel_, out_.data() + sent_, static_cast<uint32_t>(n));
    if (wrote < 0) {
      Break(
          Errorf("sftp: write: {}", Ssh().ssh_get_error(Ssh().ssh_channel_get_session(channel_))));
      return;
    }
    sent_ += static_cast<size_t>(wrote);
    // The unsent rest stays in out_ from sent_ on, and the next Flush resumes there.
    if (static_cast<size_t>(wrote) < n) break;  // the window is full for now
  }
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  } else if (sent_ > (1u << 20)) {
    out_.erase(0, sent_);
    sent_ = 0;
  }
}

int SftpChannel::OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                        void* self) {
  auto* me = static_cast<SftpChannel*>(self);
  const char* bytes = static_cast<const char*>(data);
  if (is_stderr != 0) {
    // The server program's complaints (a refusal of sudo, ...) explain a failure to start.
    std::string text(bytes, len);
    Logf("sftp-server: {}", TrimRightSpace(text));
    // The limit is checked before appending, so the last piece may carry the text past 4096 bytes.
    if (me->stderr_.size() < 4096) me->stderr_ += text;
    return static_cast<int>(len);
  }
  me->in_.append(bytes, len);
  me->Parse();
  return static_cast<int>(len);
}

void SftpChannel::OnClose(ssh_session, ssh_channel, void* self) {
  auto* me = static_cast<SftpChannel*>(self);
  std::string why(TrimRightSpace(me->stderr_));
  me->Break(why.empty() ? Error::New("sftp: the server ended the session")
                        : Errorf("sftp: the server ended the session: {}", why));
}

void SftpChannel::Parse() {
  size_t pos = 0;
  // The version packet is short, so its length begins with a zero byte; anything else first is
  // text a login shell printed before the server started, which no SFTP stream survives.
  if (!version_ && !in_.empty() && in_[0] != '\0') {
    std::string first = in_.substr(0, std::min(in_.find('\n'), size_t{80}));
    Break(
        Errorf("sftp: your shell prints text on a non-interactive login ({}): make its startup "
               "files print nothing unless the shell is interactive",
               Quote(std::string(TrimRightSpace(first)))));
    return;
  }
  while (!broken_) {
    auto size = sftp::CompletePacket(std::string_view(in_).substr(pos));
    if (!size) {
      Break(Error::New("sftp: malformed packet from the server"));
      break;
    }
    // An incomplete packet stays in in_ until more data arrives.
    if (*size == 0) break;
    // The size counts the 4-byte length prefix: for a size of 13, the packet is the 9 bytes after
    // it.
    std::string_view packet = std::string_view(in_).substr(pos + 4, *size - 4);
    pos += *size;
    if (!version_) {
      version_ = sftp::ParseVersion(packet);
      if (!version_) Break(Error::New("sftp: the server did not answer with a version"));
      continue;
    }
    auto parsed = sftp::ParseReply(packet);
    if (!parsed) {
      Break(Error::New("sftp: malformed reply from the server"));
      break;
    }
    if (pending_.erase(parsed->id) > 0) replies_[parsed->id] = std::move(parsed->reply);
  }
  // Erased once, after the loop, because the packet views point into in_.
  in_.erase(0, pos);
}

void SftpChannel::Break(Error why) {
  // The first reason wins: a close that follows a malformed packet does not hide it.
  if (!broken_) broken_ = std::move(why);
}

}  // namespace mivo::sshfs
