// An output channel that drops every event, for benchmarks that call tool bodies directly.
#pragma once

#include <memory>
#include <string>

#include "core/output.h"

namespace mivo::bench {

class SilentOutput : public OutputChannelCloseable {
 public:
  void Send(OutputEvent) override {}
  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string&) override {
    return std::make_shared<SilentOutput>();
  }
  Error Close() override { return {}; }
};

}  // namespace mivo::bench
