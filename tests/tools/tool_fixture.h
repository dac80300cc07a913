// A project directory, an execution context rooted in it and a recording output channel.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "support/recording_output.h"
#include "support/temp_dir.h"
#include "tools/bodies.h"

namespace mivo::tools {

using Body = ToolResult (*)(const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&);

class ToolTest : public ::testing::Test {
 protected:
  ToolResult Call(Body body, const nlohmann::json& args) { return body(ctx, args, out); }

  mivo::testing::TempDir project;
  CancelCtx cancel = CancelCtx().WithCancel();
  std::shared_ptr<Context> ctx = NewContext(cancel, project.path());
  mivo::testing::RecordingOutput out;
};

}  // namespace mivo::tools
