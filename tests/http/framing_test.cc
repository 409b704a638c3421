// Hostile HTTP/1.1 framing against both listeners of the built service (the API port and the
// statistics port): every malformed request ends in an error answer or a closed connection of
// its own, and the listener goes on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"
#include "support/service_suite.h"

namespace trawlmate {
namespace {

using testing::ConnectLoopback;
using testing::HttpGet;
using testing::ServiceOptions;
using testing::ServiceProcess;

// What came back on one connection: the status of each answer in turn.
struct Exchange {
  std::vector<int> statuses;
  bool ended = false;  // the server closed (or reset) the connection
  std::string raw;
};

// Sends `bytes`, closes the sending side (so no case waits for the server's idle time-out), and
// reads until the server closes. A server that closes early may reset the connection, so failed
// sends and resets count as the server's close.
Exchange Talk(uint16_t port, const std::string& bytes) {
  Exchange ex;
  int fd = ConnectLoopback(port);
  if (fd < 0) return ex;
  // Reads while sending, so a server that answers early never blocks on a full socket.
  size_t sent = 0;
  bool send_open = true;
  char buf[65536];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (send_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 60000) <= 0) break;  // a hang shows as a missing close below
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ex.ended = true;
        break;
      }
      ex.raw.append(buf, static_cast<size_t>(n));
    } else if (send_open && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 65536),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) send_open = false;
      if (sent == bytes.size()) send_open = false;
      if (!send_open) ::shutdown(fd, SHUT_WR);
    }
  }
  ::close(fd);
  for (size_t pos = ex.raw.find("HTTP/1.1 "); pos != std::string::npos;
       pos = ex.raw.find("HTTP/1.1 ", pos + 1)) {
    ex.statuses.push_back(std::atoi(ex.raw.substr(pos + 9, 3).c_str()));
  }
  return ex;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string name;
  std::string bytes;
  // The answers in turn. The last one may be missing when the server closes at once, since a
  // reset can overtake it.
  std::vector<int> answers;
};

// `path` is a GET route of the listener that answers 200.
std::vector<Case> Cases(const std::string& path) {
  using namespace std::string_literals;
  // A request with the given fields (each ending in CRLF) and body bytes.
  auto req = [&](const std::string& method, const std::string& fields, const std::string& body) {
    return method + " " + path + " HTTP/1.1\r\n" + fields + "\r\n" + body;
  };
  auto line = [&](const std::string& start) { return start + "\r\nHost: a\r\n\r\n"; };
  const std::string get = req("GET", "Host: a\r\n", "");
  const std::string chunked = req("POST", "Transfer-Encoding: chunked\r\n", "");
  const std::string big(70000, 'a');
  return {
      {"trailer field of 70000 bytes", chunked + "1\r\nx\r\n0\r\nX-Big: " + big + "\r\n\r\n", {431}},
      {"2000 trailer fields", chunked + "1\r\nx\r\n0\r\n" + Repeat("X-T: v\r\n", 2000) + "\r\n", {431}},
      {"chunk extension of 70000 bytes", chunked + "1;e=" + big + "\r\nx\r\n0\r\n\r\n", {431}},
      {"unterminated quoted chunk extension", chunked + "1;e=\"x\r\nx\r\n0\r\n\r\n", {400}},
      {"50000 tiny chunks", chunked + Repeat("1\r\nx\r\n", 50000) + "0\r\n\r\n", {404}},
      {"chunk size beyond 64 bits", chunked + "fffffffffffffffffffff\r\nx\r\n0\r\n\r\n", {400}},
      {"chunk size not hexadecimal", chunked + "zz\r\nx\r\n0\r\n\r\n", {400}},
      {"chunk longer than its size", chunked + "1\r\nxy\r\n0\r\n\r\n", {400}},
      {"chunk beyond the body limit", chunked + "500000\r\n" + std::string(1000, 'x'), {413}},
      {"length beyond the body limit", req("POST", "Content-Length: 10000000\r\n", ""), {413}},
      {"length beyond 64 bits", req("POST", "Content-Length: 99999999999999999999999\r\n", ""), {400}},
      {"two lengths", req("POST", "Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), {400}},
      {"length beside chunked",
       req("POST", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), {400}},
      {"coding without chunked", req("POST", "Transfer-Encoding: gzip\r\n", "abc"), {400}},
      {"chunked before another coding",
       req("POST", "Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), {400}},
      {"coding beside a length",
       req("POST", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc"), {400}},
      {"header field of 70000 bytes", req("GET", "X-Big: " + big + "\r\n", ""), {431}},
      {"2000 header fields", req("GET", Repeat("X-H: v\r\n", 2000), ""), {431}},
      {"request target of 70000 bytes", line("GET /" + big + " HTTP/1.1"), {431}},
      {"version 2.0", line("GET " + path + " HTTP/2.0"), {400}},
      {"version 1.2", line("GET " + path + " HTTP/1.2"), {400}},
      {"version without minor", line("GET " + path + " HTTP/1"), {400}},
      {"other protocol", line("GET " + path + " FTP/1.1"), {400}},
      {"control character in the method", line("G\x01T " + path + " HTTP/1.1"), {400}},
      {"bare line feeds", "GET " + path + " HTTP/1.1\nHost: a\n\n", {400}},
      {"NUL in a header value", req("GET", "X-A: a\0b\r\n"s, ""), {400}},
      {"space before the colon", req("GET", "Host : a\r\n", ""), {400}},
      {"half-closed inside the header", "GET " + path + " HTTP/1.1\r\nHo", {}},
      {"half-closed inside a chunk", chunked + "5\r\nab", {}},
      {"pipelined, then garbage", get + "NOT HTTP AT ALL\r\n\r\n", {200, 400}},
      {"pipelined, then a huge trailer", get + chunked + "1\r\nx\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       {200, 431}},
      {"pipelined, then half-closed", get + get + get, {200, 200, 200}},
  };
}

void Attack(uint16_t port, const std::string& path) {
  for (const Case& c : Cases(path)) {
    SCOPED_TRACE(c.name);
    Exchange ex = Talk(port, c.bytes);
    EXPECT_TRUE(ex.ended) << "the connection was left open";
    bool whole = ex.statuses == c.answers;
    bool cut = !c.answers.empty() && ex.statuses.size() + 1 == c.answers.size() &&
               std::equal(ex.statuses.begin(), ex.statuses.end(), c.answers.begin());
    EXPECT_TRUE(whole || cut) << ex.raw.substr(0, 2000);
    ASSERT_EQ(HttpGet(port, path).status, 200) << "the listener stopped serving";
  }
}

class Framing : public testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    ServiceOptions opts;
    opts.args = {"docker"};
    StartService(std::move(opts));
  }
};

TEST_F(Framing, MalformedRequestsEndOnlyTheirConnection) {
  Attack(service_->port(), "/ping");
  ASSERT_FALSE(HasFatalFailure()) << service_->Stderr();
  // The statistics listener starts beside the API; wait until it serves.
  for (int i = 0; i < 500 && HttpGet(service_->stats_port(), "/debug/stats.json").status != 200;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Attack(service_->stats_port(), "/debug/stats.json");
  ASSERT_FALSE(HasFatalFailure()) << service_->Stderr();
  EXPECT_FALSE(service_->Wait(std::chrono::milliseconds(0)).has_value()) << service_->Stderr();
}

}  // namespace
}  // namespace trawlmate
