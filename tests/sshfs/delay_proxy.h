// DelayProxy: a TCP relay on 127.0.0.1 to a local port that holds every piece of data for a fixed
// time in each direction, so a connection through it has a round trip of twice that: a distant
// host on loopback. Bandwidth is not limited. Thread-safe; one relay thread per connection, all
// joined on destruction.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace mivo::sshfs::testing {

class DelayProxy {
 public:
  DelayProxy(int target_port, std::chrono::milliseconds one_way);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }

 private:
  void AcceptLoop();
  void Relay(int client, int server);

  int port_ = 0;
  int target_port_ = 0;
  std::chrono::milliseconds one_way_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};  // readable once the proxy is being destroyed
  std::mutex mu_;
  std::vector<std::thread> relays_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace mivo::sshfs::testing
