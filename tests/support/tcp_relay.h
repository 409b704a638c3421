// A loopback TCP relay to a server on 127.0.0.1 that can be told to stall: while stalled it
// accepts connections and holds them open but passes no byte either way, as a server that is
// stopped or cut off behind a silent network would. Used to show that clients give up instead of
// waiting for ever.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace trawlmate::testing {

class TcpRelay {
 public:
  // Relays to 127.0.0.1:`target_port`; listens on an ephemeral loopback port.
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // From now on no byte passes on any connection, old or new, until Resume.
  void Stall();
  void Resume();

 private:
  struct Pair {
    int client;
    int upstream;
  };
  void Run();
  void Wake();

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stop_{false};
  std::vector<Pair> pairs_;  // owned by the relay thread
  std::thread thread_;
};

}  // namespace trawlmate::testing
