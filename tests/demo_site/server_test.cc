// The demo site's server binary: loopback only, keep-alive, cookies passed to the pages, GET only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "demo_site.h"

namespace trawlmate::demo_site {
namespace {

// Runs the server binary as a child process and speaks raw HTTP to it over loopback. The fixture
// gets a port from FreePort, hands it to the child through the environment and retries Connect
// until the child listens. The test then sends its requests through Exchange on that one socket
// and compares the bodies with what the generator returns in-process.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, which getsockname reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Reply {
  int status = 0;
  std::string head, body;
};

// Sends one request and reads one response (Content-Length framed) from a kept-alive socket.
Reply Exchange(int fd, const std::string& request) {
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string data;
  char buf[8192];
  Reply r;
  for (;;) {
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      r.head = data.substr(0, end);
      size_t cl = r.head.find("Content-Length: ");
      // No such header counts as an empty body. The 16 skips "Content-Length: ", matched in
      // exactly this case.
      size_t want = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
      if (data.size() >= end + 4 + want) {
        r.body = data.substr(end + 4, want);
        // The code follows "HTTP/1.1 ", which is 9 characters.
        r.status = std::stoi(r.head.substr(9, 3));
        return r;
      }
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A closed or failed connection leaves the status at 0, which no check expects.
    if (n <= 0) return r;
    data.append(buf, static_cast<size_t>(n));
  }
}

class DemoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      setenv(kPortEnv, std::to_string(port_).c_str(), 1);
      execl(TRAWLMATE_DEMO_SITE_BIN, TRAWLMATE_DEMO_SITE_BIN, static_cast<char*>(nullptr));
      // Reached only if execl fails; it ends the child at once, so that it does not go on running
      // the tests as a second copy.
      _exit(127);
    }
    // Up to 500 tries with 10 ms between them, so about five seconds for the child to start
    // listening.
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
      fd_ = Connect(port_);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd_, 0) << "the demo site did not start";
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the child to exit, so no zombie process is left behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  int port_ = 0;
  pid_t pid_ = -1;
  int fd_ = -1;
};

TEST_F(DemoServerTest, ServesPagesOnOneKeptAliveConnection) {
  std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  Reply list = Exchange(fd_, "GET /film/list/2.html HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.head.find("Set-Cookie: film_last_page=2; Path=/"), std::string::npos);
  EXPECT_EQ(list.body, Render("/film/list/2.html", {}).body);

  // The refusals must leave the connection open, because the requests after them use the same
  // socket.
  EXPECT_EQ(Exchange(fd_, "GET /film/list/9.html HTTP/1.1\r\n" + host + "\r\n").status, 404);
  EXPECT_EQ(Exchange(fd_, "GET /film/torrent/1002-1.torrent HTTP/1.1\r\n" + host + "\r\n").status, 403);

  std::string cookie = "Cookie: ";
  // Leaves a trailing "; " after the last pair, which the server has to tolerate.
  for (const auto& [name, value] : FilmCookies()) cookie += name + "=" + value + "; ";
  Reply torrent = Exchange(fd_, "GET /film/torrent/1002-1.torrent HTTP/1.1\r\n" + host + cookie + "\r\n\r\n");
  EXPECT_EQ(torrent.status, 200);
  EXPECT_NE(torrent.head.find("Content-Type: application/x-bittorrent"), std::string::npos);
  EXPECT_EQ(torrent.body, FilmTorrent(1002, 1));

  Reply post = Exchange(fd_, "POST /film/list/1.html HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
}

}  // namespace
}  // namespace trawlmate::demo_site
