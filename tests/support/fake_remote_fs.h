// A MemFS that presents itself as a remote filesystem: its kind, a far end set by the test, and a
// count of Close calls. For tests of code that treats remote filesystems apart.
#pragma once

#include <atomic>

#include "support/mem_fs.h"

namespace mivo::testing {

class FakeRemoteFS : public MemFS {
 public:
  explicit FakeRemoteFS(RemoteEndpoint endpoint = {}) : endpoint_(std::move(endpoint)) {}

  FSKind Kind() const override { return FSKind::kRemote; }
  RemoteEndpoint Remote() const override { return endpoint_; }
  Error Close() override {
    ++closes;
    return {};
  }

  std::atomic<int> closes = 0;

 private:
  const RemoteEndpoint endpoint_;
};

}  // namespace mivo::testing
