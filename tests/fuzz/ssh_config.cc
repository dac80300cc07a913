// The user's OpenSSH client configuration: parsed, resolved for destinations taken from the input,
// and its values expanded as a connection does. Includes resolve inside a scratch directory
// holding two small files, so the run never reads the machine's own files.
#include "sshfs/ssh_config.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "sshfs/user_config.h"

namespace {

std::string ScratchDir() {
  char dir[] = "/tmp/mivo-fuzz-ssh-XXXXXX";
  FUZZ_CHECK(mkdtemp(dir) != nullptr);
  std::ofstream(std::string(dir) + "/extra.conf") << "Host extra\n  User included\n"
                                                  << "Include nested.conf\n";
  std::ofstream(std::string(dir) + "/nested.conf") << "Port 2222\nIdentityFile %d/id_%r\n";
  return dir;
}

// Include lines whose names could leave the scratch directory, and Match lines that would run a
// command (exec), are not fed to the reader: the fuzzer must never run what it made up.
bool MayReachOutside(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    size_t end = line.find_first_of(" \t=");
    std::string key(line.substr(0, end));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (key == "include" && line.find_first_of("/~$%`") != std::string_view::npos) return true;
    if (key == "match") {
      std::string lowered(line);
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (lowered.find("exec") != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = ScratchDir();
  FuzzedDataProvider in(data, size);
  std::string alias = in.ConsumeRandomLengthString(32);
  std::string user = in.ConsumeRandomLengthString(16);
  std::string text = in.ConsumeRemainingBytesAsString();
  if (MayReachOutside(text)) return 0;

  auto config = mivo::sshfs::UserSSHConfig::Parse(text, dir);
  if (!config) return 0;
  for (const std::string& host : {alias, std::string("extra"), std::string("example.com")}) {
    auto resolved = config->Resolve(host, user, "me");
    std::string hostname = mivo::sshfs::ExpandHostName(resolved.Get("HostName"), host);
    (void)mivo::sshfs::MatchHostPattern(alias, hostname);
    mivo::sshfs::IdentityTokens tokens{"/home/me",           hostname, user, "me",
                                       resolved.Get("Port"), host};
    for (const std::string& file : resolved.GetAll("IdentityFile")) {
      (void)mivo::sshfs::ExpandIdentityPath(file, tokens);
    }
  }
  (void)mivo::sshfs::ParseTarget(alias);
  return 0;
}
