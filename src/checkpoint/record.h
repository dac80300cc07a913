// The checkpoints of one session in one project: for each request that changed files, the trees
// of the project before and after it, the files it changed and whether it was undone. Saved as
// one JSON file per session in the checkpoint store. Plain data.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace mivo::checkpoint {

struct FileChange {
  std::string path;   // relative to the project
  char status = 'M';  // 'A' created, 'D' deleted, 'M' content or mode changed

  bool operator==(const FileChange&) const = default;
};

struct RequestRecord {
  int64_t number = 0;      // 1, 2, ... in the session
  std::string time;        // UTC, "2027-01-03T19:40:00Z"
  std::string first_line;  // of the request
  std::string before;      // tree of the files before the request's first change
  std::string after;       // tree when the request ended; "" while it runs
  std::vector<FileChange> files;
  // Exact permission bits of files a tool touched, as they were before ("" path: none).
  std::map<std::string, uint32_t> modes;
  bool commands_ran = false;  // a command may have changed files no tool named
  bool undone = false;
  int64_t history_len = -1;  // messages of the conversation before the request; -1 unknown
};

struct SessionRecords {
  std::string session_id;
  std::vector<RequestRecord> requests;  // oldest first
};

std::string EncodeRecords(const SessionRecords& records);
[[nodiscard]] std::expected<SessionRecords, Error> DecodeRecords(const std::string& text);

}  // namespace mivo::checkpoint
