// A known_hosts file: the "@revoked" lines read for a server whose name, port and key come from
// the input as well as for a fixed one.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "sshfs/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  mivo::sshfs::HostKeyInfo server;
  server.host = in.ConsumeRandomLengthString(64);
  server.port = in.ConsumeIntegralInRange<int>(0, 65535);
  server.key_type = "ssh-ed25519";
  server.public_key = in.ConsumeRandomLengthString(128);
  std::string text = in.ConsumeRemainingBytesAsString();
  (void)mivo::sshfs::IsRevoked(text, server);

  mivo::sshfs::HostKeyInfo fixed;
  fixed.host = "example.com";
  fixed.key_type = "ssh-ed25519";
  fixed.public_key = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  (void)mivo::sshfs::IsRevoked(text, fixed);
  return 0;
}
