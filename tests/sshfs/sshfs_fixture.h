// Shared setup of the tests that talk to the real server: one sshd per test suite, HOME pointing
// at the fixture's client home, helpers to build settings and connect.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sshd_server.h"
#include "sshfs/sshfs.h"
#include "support/temp_dir.h"

namespace mivo::sshfs::testing {

class SshServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Root with the fixture's client key.
  static SSHConfig RootConfig(bool sudo = false);
  // `user` logging in with `password` alone.
  static SSHConfig PasswordConfig(const std::string& user, const std::string& password);
  // Connects or fails the test.
  static std::shared_ptr<SSHFS> Connect(const SSHConfig& cfg);

  static SshServer* server_;
  std::unique_ptr<ScopedEnv> home_;
  mivo::testing::TempDir work_;  // a directory the remote side works in (the server is local)
};

}  // namespace mivo::sshfs::testing
