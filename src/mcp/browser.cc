#include "mcp/browser.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mivo::mcp {

Error OpenInBrowser(const std::string& browser, const std::string& url) {
  if (browser.empty()) return {};
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return Error::New("only http and https addresses are opened in a browser");
  }
  // Everything the children need is ready before the fork: after it only async-signal-safe calls.
  const char* argv[] = {browser.c_str(), url.c_str(), nullptr};
  pid_t child = ::fork();
  if (child < 0) return Errorf("fork: {}", std::strerror(errno));
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);  // the grandchild belongs to init: nobody waits for it here
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace mivo::mcp
