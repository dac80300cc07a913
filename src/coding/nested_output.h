// A nested output channel opened on a parent for the life of this object, closed on every way out.
#pragma once

#include <memory>
#include <string>

#include "core/output.h"

namespace mivo::coding {

class NestedOutput {
 public:
  NestedOutput(OutputChannel& parent, const std::string& name)
      : parent_(parent), nested_(parent.GetSubOutputChannel(name)) {}
  ~NestedOutput() {
    if (nested_) (void)nested_->Close();
  }
  NestedOutput(const NestedOutput&) = delete;
  NestedOutput& operator=(const NestedOutput&) = delete;

  // The nested channel (the parent itself if it could not open one).
  OutputChannel& channel() { return nested_ ? static_cast<OutputChannel&>(*nested_) : parent_; }

 private:
  OutputChannel& parent_;
  std::shared_ptr<OutputChannelCloseable> nested_;
};

}  // namespace mivo::coding
