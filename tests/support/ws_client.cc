/*
 * Speaks the client side of WebSocket over one blocking loopback socket. The constructor connects,
 * Handshake must come next, and then Frame and SendText read and write single frames. Incoming
 * bytes pass through Read, which takes no more than its caller asked for, so nothing is buffered
 * between calls.
 */
#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trawlmate::testing {

WsClient::WsClient(uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because TCP settles its window scaling during the connection setup.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

WsClient::~WsClient() { ::close(fd_); }

std::string WsClient::Handshake(const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req =
      "GET " + path +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  req += "\r\n";
  ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  // Read byte by byte, so that a frame sent right behind the headers stays in the socket for
  // Frame. On a timeout or a close, the part received so far is returned.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && Read(&c, 1, 10000)) head += c;
  return head;
}

std::pair<int, std::string> WsClient::Frame(int timeout_ms) {
  unsigned char h[2];
  if (!Read(reinterpret_cast<char*>(h), 2, timeout_ms)) return {-1, ""};
  uint64_t len = h[1] & 0x7f;
  // Lengths up to 125 stand in the second byte itself; 126 and 127 announce a length of 2 or 8
  // bytes, most significant first. Bytes 0x01 0x2c give (1 << 8) | 44 = 300.
  int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (extra > 0) {
    unsigned char b[8];
    if (!Read(reinterpret_cast<char*>(b), extra, timeout_ms)) return {-1, ""};
    len = 0;
    for (int i = 0; i < extra; ++i) len = (len << 8) | b[i];
  }
  std::string payload(len, '\0');
  if (len > 0 && !Read(payload.data(), len, timeout_ms)) return {-1, ""};
  // The mask drops the FIN bit, so fragments are not joined: a continuation comes back as its own
  // frame with opcode 0.
  return {h[0] & 0x0f, payload};
}

void WsClient::SendText(const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x81);  // FIN + text
  uint64_t len = payload.size();
  // The high bit marks the payload as masked, as client frames must be. A 300-byte payload gets
  // 0xfe, then 0x01 0x2c.
  if (len < 126) {
    frame += static_cast<char>(0x80 | len);
  } else if (len <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(len >> 8);
    frame += static_cast<char>(len & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((len >> (8 * i)) & 0xff);
  }
  const unsigned char mask[4] = {1, 2, 3, 4};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  // The 4 mask bytes repeat over the payload; the server applies the same XOR to undo it.
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool WsClient::Read(char* p, size_t n, int timeout_ms) {
  while (n > 0) {
    pollfd pfd{fd_, POLLIN, 0};
    // The timeout applies to each wait for data, not to the whole read.
    if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace trawlmate::testing
