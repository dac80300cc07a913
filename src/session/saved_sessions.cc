/*
 * Finds, reads and lists session files, which hold one JSON record per line. ForEachRecord is the
 * shared reader: ReadSession replays the records into a full session, while ListSessions stops
 * early and keeps only what a summary needs. A damaged line is skipped, so the rest of the file
 * stays usable. File names come from ids that pass ValidID, and the id of a session is taken from
 * its file name, not from its header.
 */
#include "session/saved_sessions.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/path.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "session/session_lock.h"

namespace mivo::session {

namespace {

constexpr const char* kSuffix = ".jsonl";

// Session ids are UUIDs; anything else never reaches the filesystem.
bool ValidID(const std::string& id) {
  // With neither "/" nor "." allowed, an id cannot lead out of the sessions directory.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A missing key and a value of another type both read as empty, so such a header field does not
// make the record damaged.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

Message MessageFrom(const nlohmann::json& j) {
  // Throws, so that ForEachRecord reports the line as damaged. In a "replace" record one bad
  // message fails the whole record, and the history before it stays in force.
  if (!j.is_object() || !j.contains("role") || !j["role"].is_string()) {
    throw std::invalid_argument("not a message");
  }
  return j.get<Message>();
}

// One record of a session file, decoded.
struct Record {
  std::string type;
  SessionHeader header;           // "session"
  Message message;                // "message"
  std::vector<Message> messages;  // "replace"
  SessionState state;             // "state"
};

// Throws (std::exception) on a line that is not a record.
Record ParseRecord(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line);
  Record r;
  // A missing "type" throws, but an unknown one does not: the record comes back with only its type
  // set, and the caller decides.
  r.type = j.at("type").get<std::string>();
  if (r.type == "session") {
    r.header = {.session_id = Text(j, "session_id"),
                .project = Text(j, "project"),
                .model = Text(j, "model"),
                .backend = Text(j, "backend"),
                .started = Text(j, "started")};
  } else if (r.type == "message") {
    r.message = MessageFrom(j.at("message"));
  } else if (r.type == "replace") {
    for (const auto& m : j.at("messages")) r.messages.push_back(MessageFrom(m));
  } else if (r.type == "state") {
    r.state = {.plan_mode = j.value("plan_mode", false), .plan = Text(j, "plan")};
  }
  return r;
}

// Reads lines from `path` and hands each record to `take` until it returns false. A line that is
// not a record goes to `damaged` with its number and whether it was the file's last, cut-off line.
template <typename Take, typename Damaged>
bool ForEachRecord(const std::string& path, Take take, Damaged damaged) {
  std::ifstream in(path, std::ios::binary);
  // False means only that the file could not be opened. Damaged lines and an early stop by `take`
  // still return true.
  if (!in) return false;
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline reaches the end of the file only when the line has no newline after it, as when a
    // write was interrupted. If such a line still parses, it is taken like any other.
    bool last_unterminated = in.eof();
    // Blank lines are skipped after counting, so the numbers in warnings match the lines of the
    // file.
    if (TrimSpace(line).empty()) continue;
    Record r;
    try {
      r = ParseRecord(line);
    } catch (const std::exception&) {
      damaged(number, last_unterminated);
      continue;
    }
    // Outside the try block on purpose: an exception from `take` is not mistaken for a damaged
    // line.
    if (!take(std::move(r))) break;
  }
  return true;
}

// Trims first, so line breaks at the ends vanish and inner ones become spaces: "\nfix\nthis\n"
// gives "fix this".
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : TrimSpace(text)) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  return out;
}

// At most `width` code points, with "..." when cut.
std::string Clip(const std::string& text, size_t width) {
  if (CountCodePoints(text) <= width) return text;
  std::string out;
  size_t taken = 0;
  // Room for the three dots is kept back: with width 10, seven code points are copied. Adding 3 to
  // `taken`, rather than subtracting it from `width`, avoids unsigned wraparound for widths below
  // 3, where the result is "..." alone.
  for (size_t i = 0; i < text.size() && taken + 3 < width; ++taken) {
    // At least one byte is taken per step, so the loop moves on even where the sequence length
    // comes back as 0.
    size_t n = std::max<size_t>(1, Utf8SequenceLength(std::string_view(text).substr(i)));
    out.append(text, i, n);
    i += n;
  }
  return out + "...";
}

// 1023 gives "1023 B", 1536 gives "1.5 KiB" and 5242880 gives "5.0 MiB".
std::string FormatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024 * 1024));
}

}  // namespace

std::string SessionsDir(const settings::Paths& paths) {
  return PathJoin({*paths.state_dir, "mivo", "sessions"});
}

std::expected<SavedSession, Error> ReadSession(const std::string& path) {
  SavedSession s;
  s.path = path;
  s.id = std::string(TrimSuffix(PathBase(path), kSuffix));
  bool any = false;
  bool ok = ForEachRecord(
      path,
      [&](Record r) {
        if (r.type == "session") {
          s.header = std::move(r.header);
        } else if (r.type == "message") {
          s.history.push_back(std::move(r.message));
        } else if (r.type == "replace") {
          // Discards the history gathered so far; later "message" records are added to the new
          // list. Two messages, a "replace" with one and another message leave two.
          s.history = std::move(r.messages);
        } else if (r.type == "state") {
          s.state = std::move(r.state);
        } else {
          return true;  // a record of a later version: nothing to take from it
        }
        any = true;
        return true;
      },
      [&](size_t number, bool last) {
        s.warnings.push_back(
            last ? fmt::format("{}: the last line (line {}) was cut off and is skipped", path,
                               number)
                 : fmt::format("{}: line {} is damaged and is skipped", path, number));
      });
  // errno still has to be the one from the failed open, so no call that may change it belongs
  // between the reading and this line.
  if (!ok) return std::unexpected(Errorf("read session {}: {}", path, std::strerror(errno)));
  // An empty file, or one with nothing but damaged or unknown records, ends here, and its warnings
  // are lost with `s`.
  if (!any) return std::unexpected(Errorf("read session {}: not a saved session", path));
  return s;
}

std::expected<std::string, Error> FindSessionPath(const std::string& dir, const std::string& id) {
  std::string path = PathJoin({dir, id + kSuffix});
  struct stat st {};
  // The order matters: ValidID comes first, so stat is not reached with a malformed id. A bad id,
  // a missing file and a directory of that name give the same error.
  if (!ValidID(id) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(Errorf("no saved session with id {} in {}", Quote(id), dir));
  }
  return path;
}

std::expected<SavedSession, Error> FindSession(const std::string& dir, const std::string& id) {
  auto path = FindSessionPath(dir, id);
  if (!path) return std::unexpected(path.error());
  return ReadSession(*path);
}

std::expected<SavedSession, Error> FindAndLockSession(const std::string& dir,
                                                      const std::string& id) {
  auto path = FindSessionPath(dir, id);
  if (!path) return std::unexpected(path.error());
  // Locked before reading: a history read first could lack records added by another holder of the
  // lock in the meantime.
  auto held = LockSessionFile(*path);
  if (!held) return std::unexpected(held.error());
  auto saved = ReadSession(*path);
  // On success the lock moves into the session and lives as long as it does; after a failed read
  // it ends with this function.
  if (saved) saved->held = std::move(*held);
  return saved;
}

std::vector<SessionSummary> ListSessions(const std::string& dir, const std::string& project) {
  std::vector<SessionSummary> list;
  std::error_code ec;
  // With the error code passed, a directory that does not exist yet gives an empty list instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(kSuffix) || !entry.is_regular_file(ec)) continue;
    SessionSummary s;
    s.id = name.substr(0, name.size() - std::strlen(kSuffix));
    s.path = entry.path().string();
    struct stat st {};
    if (!ValidID(s.id) || ::stat(s.path.c_str(), &st) != 0) continue;
    s.size = st.st_size;
    s.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    std::string owner;
    ForEachRecord(
        s.path,
        [&](Record r) {
          if (r.type == "session") owner = r.header.project;
          if (r.type == "message" && r.message.Role == "user") {
            s.first_request = OneLine(r.message.Content);
            // Stops at the first user message, so a long file is not read to its end. The
            // "session" record has to come before that message, or `owner` is still empty here.
            return false;
          }
          return true;
        },
        [](size_t, bool) {});
    if (owner == project) list.push_back(std::move(s));
  }
  std::sort(list.begin(), list.end(), [](const SessionSummary& a, const SessionSummary& b) {
    // Newest first; the id settles equal times, so the order does not depend on how the directory
    // is read.
    return a.modified != b.modified ? a.modified > b.modified : a.id < b.id;
  });
  return list;
}

std::string FormatSessionSummary(const SessionSummary& s, size_t width) {
  std::time_t t = std::chrono::system_clock::to_time_t(s.modified);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
  std::string head = fmt::format("{}  {:>9}  ", stamp, FormatSize(s.size));
  // The head is plain ASCII, so its bytes equal its columns: 16 for the time, 9 for the size and 4
  // spaces make 29. Width 80 leaves 51 for the request; width 35 would leave 6, so the minimum of
  // 10 applies and the line runs past the width.
  size_t room = width > head.size() + 10 ? width - head.size() : 10;
  std::string request = s.first_request.empty() ? "(no request)" : s.first_request;
  return head + Clip(request, room);
}

}  // namespace mivo::session
