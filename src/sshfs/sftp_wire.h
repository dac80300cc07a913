// The SFTP version 3 wire format as OpenSSH speaks it: packet types, status codes, file attributes,
// and the encoding of requests and decoding of replies. Pure functions over bytes, no I/O;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::sshfs::sftp {

enum PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum StatusCode : uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Flags of an OPEN request.
constexpr uint32_t kOpenRead = 0x01;
constexpr uint32_t kOpenWrite = 0x02;
constexpr uint32_t kOpenCreate = 0x08;
constexpr uint32_t kOpenTruncate = 0x10;
constexpr uint32_t kOpenExclusive = 0x20;

// Which fields of Attrs are present.
constexpr uint32_t kAttrSize = 0x01;
constexpr uint32_t kAttrUidGid = 0x02;
constexpr uint32_t kAttrPermissions = 0x04;
constexpr uint32_t kAttrTimes = 0x08;
constexpr uint32_t kAttrExtended = 0x80000000;

struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;  // st_mode: type and permission bits
  uint32_t atime = 0;
  uint32_t mtime = 0;
};

struct NameEntry {
  std::string name;
  Attrs attrs;
  // The number of names the file has, from the long listing line of a directory listing
  // ("-rw-r--r-- 2 ..."); 0 when the server's line does not say.
  uint32_t links = 0;
};

// The link count of an "ls -l"-style line: its second field; 0 when that is no number.
uint32_t LinksFromLongName(std::string_view longname);

// One request: its type and what follows the request id.
struct Request {
  uint8_t type = 0;
  std::string body;
};

// What a reply carries; which fields are set depends on `type`.
struct Reply {
  uint8_t type = 0;
  uint32_t status = kOk;         // kStatus
  std::string message;           // kStatus
  std::string data;              // kHandle (the handle), kData (the bytes), kExtendedReply
  std::vector<NameEntry> names;  // kName
  Attrs attrs;                   // kAttrs
};

// Requests. Paths and handles are byte strings.
Request Open(std::string_view path, uint32_t flags, const Attrs& attrs);
Request Close(std::string_view handle);
Request Read(std::string_view handle, uint64_t offset, uint32_t length);
Request Write(std::string_view handle, uint64_t offset, std::string_view data);
Request Stat(std::string_view path);
Request Lstat(std::string_view path);
Request Fstat(std::string_view handle);
Request Setstat(std::string_view path, const Attrs& attrs);
Request Fsetstat(std::string_view handle, const Attrs& attrs);
Request Opendir(std::string_view path);
Request Readdir(std::string_view handle);
Request Remove(std::string_view path);
Request Realpath(std::string_view path);
Request Readlink(std::string_view path);
Request Rename(std::string_view from, std::string_view to);
// An extension request ("posix-rename@openssh.com", ...) with its already encoded arguments.
Request Extended(std::string_view name, std::string_view args);
// An SSH string (length and bytes), for the arguments of an extension request.
std::string EncodeString(std::string_view s);

// The whole packet of a request: length, type, id, body.
std::string Frame(const Request& req, uint32_t id);
// The INIT packet opening a session at version 3.
std::string InitPacket();

// Replies are at most this large; a longer length announces a broken stream.
constexpr uint32_t kMaxPacket = 1u << 20;

// Bytes one read or write request carries. OpenSSH's server answers up to 256 KiB per read; 16
// requests of 64 KiB in flight stay within the channel window libssh grants.
constexpr uint32_t kChunk = 64 * 1024;

// The size (length field included) of the first complete packet in `buf`; 0 while incomplete;
// nullopt when the length is impossible.
std::optional<size_t> CompletePacket(std::string_view buf);

// Decodes a reply packet without its length field; nullopt when it is malformed.
struct IdReply {
  uint32_t id = 0;
  Reply reply;
};
std::optional<IdReply> ParseReply(std::string_view packet);

// The VERSION packet without its length field: the version and the extensions the server names.
struct Version {
  uint32_t version = 0;
  std::vector<std::string> extensions;
};
std::optional<Version> ParseVersion(std::string_view packet);

}  // namespace mivo::sshfs::sftp
