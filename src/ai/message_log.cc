#include "ai/message_log.h"

#include <fmt/format.h>

#include <functional>
#include <unordered_set>

#include "core/json_text.h"
#include "core/mutex.h"

namespace mivo::ai {

namespace {

// A bound on what is remembered; past it the record starts over, and a message may be written
// once more.
constexpr size_t kRemembered = 1 << 20;

class WrittenMessages {
 public:
  // True the first time `line` is seen.
  bool First(const std::string& line) {
    size_t h = std::hash<std::string>{}(line);
    MutexLock lock(mu_);
    if (seen_.size() >= kRemembered) seen_.clear();
    return seen_.insert(h).second;
  }

 private:
  Mutex mu_;
  std::unordered_set<size_t> seen_ GUARDED_BY(mu_);
};

WrittenMessages& Written() {
  static WrittenMessages* written = new WrittenMessages();
  return *written;
}

}  // namespace

std::string FormatMessagesForLog(const std::vector<Message>& messages) {
  std::string out;
  size_t earlier = 0;
  for (const auto& m : messages) {
    std::string line = ToJSON(nlohmann::ordered_json(m));
    if (!Written().First(line)) {
      ++earlier;
      continue;
    }
    out += line;
    out += '\n';
  }
  if (earlier > 0) out += fmt::format("({} messages logged before)\n", earlier);
  return out;
}

}  // namespace mivo::ai
