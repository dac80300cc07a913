// CuttingProxy: a TCP relay on 127.0.0.1 to a local port that can kill the connection at a chosen
// step. A step is one piece of data relayed in either direction (a request, a reply, a part of a
// stream), so counting the steps of a clean run and cutting at each in turn kills a connection at
// every step of an operation. A cut closes both sides at once without relaying the piece.
// Thread-safe; one relay thread per connection, all joined on destruction.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace mivo::sshfs::testing {

class CuttingProxy {
 public:
  explicit CuttingProxy(int target_port);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int port() const { return port_; }
  // Pieces relayed so far over all connections.
  int Steps();
  // The nth piece from now (1 is the next one) is not relayed: its connection is cut there. 0
  // turns it off.
  void CutAtStep(int n);
  // Connections cut so far.
  int Cuts();

 private:
  void AcceptLoop();
  void Relay(int client, int server);
  // True when the piece about to be relayed is the one to cut at.
  bool CountStep();

  int port_ = 0;
  int target_port_ = 0;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};  // readable once the proxy is being destroyed
  std::mutex mu_;
  int steps_ = 0;                    // guarded by mu_
  int steps_until_cut_ = 0;          // guarded by mu_
  int cuts_ = 0;                     // guarded by mu_
  std::vector<std::thread> relays_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace mivo::sshfs::testing
