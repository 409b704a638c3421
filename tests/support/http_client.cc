/*
 * Sends one request over a fresh loopback socket, gathers the raw bytes until the peer closes,
 * then splits them into status, headers and body. Because the request asks for "Connection:
 * close", the end of the stream marks the end of the answer, so neither Content-Length nor chunked
 * framing is interpreted. Failures are reported in `error` with `status` left at 0, not thrown.
 * The header lookups scan the pairs in arrival order.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/strings/strings.h"

namespace trawlmate::testing {

using utils::strings::EqualFold;

// The caller owns the returned descriptor and must close it.
int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string HttpAnswer::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpAnswer::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

HttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& raw_target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body, int timeout_ms) {
  HttpAnswer answer;
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    answer.error = std::string("connect: ") + std::strerror(errno);
    return answer;
  }
  std::string req = method + " " + raw_target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, "Host")) has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A POST without a body still announces length 0, so the server need not guess whether one
  // follows; a bodiless GET sends no length.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns an early close by the peer into an error return instead of a SIGPIPE that
    // would end the test process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      answer.error = std::string("send: ") + std::strerror(errno);
      ::close(fd);
      return answer;
    }
    sent += static_cast<size_t>(n);
  }
  std::string data;
  // One deadline covers the whole answer: the time left is recomputed before each read, so a slow
  // trickle of bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      answer.error = "timed out";
      ::close(fd);
      return answer;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos || data.compare(0, 5, "HTTP/") != 0) {
    answer.error = "malformed answer: " + data.substr(0, 200);
    return answer;
  }
  std::string head = data.substr(0, head_end);
  answer.body = data.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // For "HTTP/1.1 404 Not Found" the space is at 8, so atoi reads from 9 and stops after 404.
  // Without a space, npos + 1 wraps to 0 and the result is 0.
  answer.status = std::atoi(status_line.c_str() + status_line.find(' ') + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      answer.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = end + 2;
  }
  return answer;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string QueryEscape(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up cannot give a negative index into kHex. '/' (0x2F) becomes
  // "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace trawlmate::testing
