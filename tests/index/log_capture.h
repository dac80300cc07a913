// Sends the process log to a temporary file for one test and reads its lines back without the
// time stamps.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "support/temp_dir.h"

namespace mivo::index::testing {

class LogCapture {
 public:
  LogCapture() { EXPECT_FALSE(OpenLog(dir_.Join("mivo.log"))); }
  ~LogCapture() { CloseLog(); }

  // Each line without its "YYYY/MM/DD HH:MM:SS " stamp.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = dir_.Read("mivo.log");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(pos, nl - pos);
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
      pos = nl + 1;
    }
    return lines;
  }

 private:
  mivo::testing::TempDir dir_;
};

}  // namespace mivo::index::testing
