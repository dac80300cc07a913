#include "sshfs/sftp_wire.h"

namespace mivo::sshfs::sftp {

namespace {

// Most significant byte first, whatever the host's order: 258 becomes the bytes 0, 0, 1, 2.
void PutU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}

// The length goes first, so paths, handles and file data may contain any byte, zero included.
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void PutAttrs(std::string& out, const Attrs& a) {
  // Only flags whose fields are written below may go out. With kAttrExtended left set, the server
  // would look for a count that is not there.
  uint32_t flags = a.flags & (kAttrSize | kAttrUidGid | kAttrPermissions | kAttrTimes);
  PutU32(out, flags);
  if (flags & kAttrSize) PutU64(out, a.size);
  if (flags & kAttrUidGid) {
    PutU32(out, a.uid);
    PutU32(out, a.gid);
  }
  if (flags & kAttrPermissions) PutU32(out, a.permissions);
  if (flags & kAttrTimes) {
    PutU32(out, a.atime);
    PutU32(out, a.mtime);
  }
}

// Reads big-endian fields off the front of a view; every getter fails once the data runs out.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U8(uint8_t& v) {
    if (data_.empty()) return false;
    v = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    // The cast to an unsigned byte matters: where char is signed, 0xFF would otherwise widen to
    // all ones and overwrite the higher bytes.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    if (!U32(hi) || !U32(lo)) return false;
    v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool String(std::string& s) {
    uint32_t n = 0;
    // The length comes from the server, so it is compared with what is left before anything is
    // copied.
    if (!U32(n) || data_.size() < n) return false;
    s.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  // The fields have a fixed order and are present only if their flag is set, so each one must be
  // consumed for the next to line up. In a NAME reply another entry may follow directly.
  bool AttrsField(Attrs& a) {
    if (!U32(a.flags)) return false;
    if ((a.flags & kAttrSize) && !U64(a.size)) return false;
    if ((a.flags & kAttrUidGid) && !(U32(a.uid) && U32(a.gid))) return false;
    if ((a.flags & kAttrPermissions) && !U32(a.permissions)) return false;
    if ((a.flags & kAttrTimes) && !(U32(a.atime) && U32(a.mtime))) return false;
    if (a.flags & kAttrExtended) {
      uint32_t count = 0;
      if (!U32(count)) return false;
      std::string ignored;
      // A huge count does no harm to the loop's length: it ends at the first string that the data
      // cannot supply.
      for (uint32_t i = 0; i < count; ++i) {
        if (!String(ignored) || !String(ignored)) return false;
      }
    }
    return true;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// Every request here starts its body with one string, be it a path, a handle or an extension name;
// callers append the remaining fields in wire order.
Request PathRequest(uint8_t type, std::string_view path) {
  Request r{type, {}};
  PutString(r.body, path);
  return r;
}

}  // namespace

std::string EncodeString(std::string_view s) {
  std::string out;
  PutString(out, s);
  return out;
}

Request Open(std::string_view path, uint32_t flags, const Attrs& attrs) {
  Request r = PathRequest(kOpen, path);
  PutU32(r.body, flags);
  PutAttrs(r.body, attrs);
  return r;
}

Request Close(std::string_view handle) { return PathRequest(kClose, handle); }

Request Read(std::string_view handle, uint64_t offset, uint32_t length) {
  Request r = PathRequest(kRead, handle);
  PutU64(r.body, offset);
  PutU32(r.body, length);
  return r;
}

// Each write carries its own offset, which lets WriteAll keep several in flight without relying on
// a file position.
Request Write(std::string_view handle, uint64_t offset, std::string_view data) {
  Request r = PathRequest(kWrite, handle);
  PutU64(r.body, offset);
  PutString(r.body, data);
  return r;
}

Request Stat(std::string_view path) { return PathRequest(kStat, path); }
Request Lstat(std::string_view path) { return PathRequest(kLstat, path); }
Request Fstat(std::string_view handle) { return PathRequest(kFstat, handle); }

Request Setstat(std::string_view path, const Attrs& attrs) {
  Request r = PathRequest(kSetstat, path);
  PutAttrs(r.body, attrs);
  return r;
}

Request Fsetstat(std::string_view handle, const Attrs& attrs) {
  Request r = PathRequest(kFsetstat, handle);
  PutAttrs(r.body, attrs);
  return r;
}

Request Opendir(std::string_view path) { return PathRequest(kOpendir, path); }
Request Readdir(std::string_view handle) { return PathRequest(kReaddir, handle); }
Request Remove(std::string_view path) { return PathRequest(kRemove, path); }
Request Realpath(std::string_view path) { return PathRequest(kRealpath, path); }

Request Readlink(std::string_view path) { return PathRequest(kReadlink, path); }

Request Rename(std::string_view from, std::string_view to) {
  Request r = PathRequest(kRename, from);
  PutString(r.body, to);
  return r;
}

// The arguments are appended as they are, so the caller encodes them first; RenameOver joins two
// EncodeString results for its two paths.
Request Extended(std::string_view name, std::string_view args) {
  Request r = PathRequest(kExtended, name);
  r.body.append(args);
  return r;
}

std::string Frame(const Request& req, uint32_t id) {
  std::string out;
  out.reserve(9 + req.body.size());
  // The length field does not count itself: 1 byte of type, 4 of id and the body. A body of 10
  // bytes gives a length of 15 and a frame of 19, hence the 9 reserved above.
  PutU32(out, static_cast<uint32_t>(5 + req.body.size()));
  out.push_back(static_cast<char>(req.type));
  PutU32(out, id);
  out.append(req.body);
  return out;
}

// INIT has no request id; its 5 bytes are the type and the protocol version, 3.
std::string InitPacket() {
  std::string out;
  PutU32(out, 5);
  out.push_back(static_cast<char>(kInit));
  PutU32(out, 3);
  return out;
}

// Returns the packet's size including the length field, 0 if more bytes are needed, or nullopt if
// the length is unacceptable. A length of 9 yields 0 while 12 bytes are buffered and 13 once all
// are there.
std::optional<size_t> CompletePacket(std::string_view buf) {
  if (buf.size() < 4) return 0;
  uint32_t len = 0;
  Reader(buf).U32(len);
  // Refused as soon as the length is readable; otherwise the channel would go on buffering for a
  // packet of absurd size.
  if (len == 0 || len > kMaxPacket) return std::nullopt;
  if (buf.size() < 4 + static_cast<size_t>(len)) return 0;
  return 4 + static_cast<size_t>(len);
}

std::optional<IdReply> ParseReply(std::string_view packet) {
  Reader in(packet);
  IdReply out;
  Reply& r = out.reply;
  if (!in.U8(r.type) || !in.U32(out.id)) return std::nullopt;
  switch (r.type) {
    case kStatus:
      if (!in.U32(r.status)) return std::nullopt;
      // Version 3 servers add a message and a language tag; very old ones send neither.
      if (!in.empty() && !in.String(r.message)) return std::nullopt;
      return out;
    case kHandle:
    case kData:
      if (!in.String(r.data)) return std::nullopt;
      return out;
    case kName: {
      uint32_t count = 0;
      if (!in.U32(count)) return std::nullopt;
      std::string longname;
      for (uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        if (!in.String(e.name) || !in.String(longname) || !in.AttrsField(e.attrs)) {
          return std::nullopt;
        }
        e.links = LinksFromLongName(longname);
        r.names.push_back(std::move(e));
      }
      return out;
    }
    case kAttrs:
      if (!in.AttrsField(r.attrs)) return std::nullopt;
      return out;
    case kExtendedReply:
      r.data.assign(packet.substr(5));
      return out;
    default:
      return std::nullopt;
  }
}

uint32_t LinksFromLongName(std::string_view longname) {
  size_t i = longname.find(' ');
  if (i == std::string_view::npos || i != 10) return 0;  // the mode is ten characters
  while (i < longname.size() && longname[i] == ' ') ++i;
  uint64_t links = 0;
  size_t digits = 0;
  for (; i < longname.size() && longname[i] >= '0' && longname[i] <= '9'; ++i, ++digits) {
    links = links * 10 + static_cast<uint64_t>(longname[i] - '0');
    if (links > UINT32_MAX) return 0;
  }
  bool ends = i == longname.size() || longname[i] == ' ';
  return digits > 0 && ends ? static_cast<uint32_t>(links) : 0;
}

std::optional<Version> ParseVersion(std::string_view packet) {
  Reader in(packet);
  uint8_t type = 0;
  Version v;
  if (!in.U8(type) || type != kVersion || !in.U32(v.version)) return std::nullopt;
  while (!in.empty()) {
    std::string name, data;
    // Extensions come as pairs of name and data. The data must be well formed but is dropped,
    // since HasExtension compares names alone.
    if (!in.String(name) || !in.String(data)) return std::nullopt;
    v.extensions.push_back(std::move(name));
  }
  return v;
}

}  // namespace mivo::sshfs::sftp
