// A minimal blocking WebSocket client for tests: connects to 127.0.0.1, sends the handshake and
// reads unmasked server frames. A test that wants a client that never reads simply never calls
// Frame; `receive_buffer` shrinks the socket's receive buffer so that such a client stops
// accepting data early.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trawlmate::testing {

class WsClient {
 public:
  explicit WsClient(uint16_t port, int receive_buffer = 0);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const { return connected_; }
  // Sends the upgrade request for `path` (with `headers` added); the status line and headers of
  // the answer.
  std::string Handshake(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The next frame: opcode and payload; opcode -1 when the connection ended or nothing came
  // within `timeout_ms`.
  std::pair<int, std::string> Frame(int timeout_ms = 10000);
  // Sends one masked text frame holding `payload`.
  void SendText(const std::string& payload);

 private:
  bool Read(char* p, size_t n, int timeout_ms);
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace trawlmate::testing
