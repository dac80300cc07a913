/*
 * Turns what the user typed into a target, a directory and a superuser flag: ParseDestination cuts
 * the text at whitespace, has SplitTargetDir take a directory off the first word, then reads each
 * further word as flag or directory.
 */
#include "sshfs/destination.h"

#include <vector>

#include "core/strings.h"

namespace mivo::sshfs {

namespace {

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

Destination SplitTargetDir(std::string_view target) {
  size_t at = target.rfind('@');
  size_t host_start = at == std::string_view::npos ? 0 : at + 1;
  // Searching after the last '@' keeps a colon in the user part from being the separator:
  // "me@host:~/app" gives "me@host" and "~/app", while "host:22" stays whole.
  size_t colon = target.find(':', host_start);
  if (colon != std::string_view::npos && colon + 1 < target.size() &&
      (target[colon + 1] == '/' || target[colon + 1] == '~')) {
    return {std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
  }
  return {std::string(target), ""};
}

std::optional<Destination> ParseDestination(std::string_view words) {
  std::vector<std::string> parts = Words(words);
  if (parts.empty()) return std::nullopt;
  Destination d = SplitTargetDir(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].starts_with("-s")) {
      d.sudo = true;
    } else if (d.dir.empty()) {
      d.dir = parts[i];
    } else {
      // A directory split off the first word counts too, so "host:/a /b" is refused.
      return std::nullopt;
    }
  }
  if (d.target.empty()) return std::nullopt;
  return d;
}

}  // namespace mivo::sshfs
