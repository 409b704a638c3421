/*
 * Gives store tests a small HTTP server, a way to run shell commands, and administrator access to
 * the MariaDB fixture. The HTTP server answers one connection at a time on its own thread; `hits_`
 * is shared with the test under `mu_`, while `bodies_` needs no lock because it does not change
 * once the thread runs. The fixture helpers each open their own connection from FixtureDsn, apart
 * from the sessions under test.
 */
#include "support/store_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client/db.h"

namespace trawlmate::testing {

TinyHttpServer::TinyHttpServer(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve uses the listening socket at once.
  thread_ = std::thread([this] { Serve(); });
}

TinyHttpServer::~TinyHttpServer() {
  // Serve sees the flag after at most one 50 ms poll when idle. The socket is closed only after
  // the join, so the thread never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string TinyHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int TinyHttpServer::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void TinyHttpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string req;
    std::array<char, 4096> buf{};
    // The request may arrive in pieces, so reading goes on to the blank line that ends the
    // headers, or until the client stops sending.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      req.append(buf.data(), static_cast<size_t>(n));
    }
    std::string path;
    if (auto sp = req.find(' '); sp != std::string::npos) {
      auto sp2 = req.find(' ', sp + 1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from position
      // 4: "/a".
      path = req.substr(sp + 1, sp2 - sp - 1);
    }
    std::string resp;
    {
      // Counted before the answer is sent, so a client that has its response finds the request in
      // Hits. Paths answered with 404 count too.
      std::lock_guard lock(mu_);
      hits_[path]++;
    }
    if (auto it = bodies_.find(path); it != bodies_.end()) {
      resp = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(it->second.size()) + "\r\nConnection: close\r\n\r\n" + it->second;
    } else {
      resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    size_t off = 0;
    while (off < resp.size()) {
      // send may take only part of the response, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error here instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

int RunCommand(const std::string& cmd, std::string* out) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int status = ::pclose(p);
  // The output is handed over even when the command fails; the status below is -1 if a signal
  // ended the shell.
  if (out != nullptr) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string EpubPagesText(const std::string& path) {
  std::string pages;
  if (RunCommand("/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                 "print(\"\".join(z.read(n).decode() for n in z.namelist() "
                 "if n.endswith(\".xhtml\")))' '" +
                     path + "'",
                 &pages) != 0) {
    return "";
  }
  return pages;
}

std::string SourceDir() { return TRAWLMATE_SOURCE_DIR; }

std::string FixtureDsn() {
  const char* dsn = std::getenv("TRAWLMATE_TEST_DSN");
  return dsn ? dsn : "root:@tcp(127.0.0.1:33306)/trawlmate_test";
}

namespace {

// A failed ASSERT returns from this function only: the test is marked as failed, but the caller
// carries on.
void FixtureExec(const std::string& sql) {
  auto cfg = client::ParseDsn(FixtureDsn());
  ASSERT_TRUE(cfg.ok()) << cfg.err.message();
  client::DB admin(cfg.value);
  auto r = admin.Exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.err.message();
}

}  // namespace

FixtureMaxPacket::FixtureMaxPacket(size_t bytes) {
  auto cfg = client::ParseDsn(FixtureDsn());
  EXPECT_TRUE(cfg.ok()) << cfg.err.message();
  client::DB admin(cfg.value);
  auto r = admin.Query("SELECT @@GLOBAL.max_allowed_packet");
  EXPECT_TRUE(r.ok()) << r.err.message();
  // If the query fails, `old_` stays empty and the destructor restores nothing.
  if (r.ok()) old_ = r.value.rows.at(0).at(0).value_or("");
  FixtureExec("SET GLOBAL max_allowed_packet = " + std::to_string(bytes));
}

FixtureMaxPacket::~FixtureMaxPacket() {
  if (!old_.empty()) FixtureExec("SET GLOBAL max_allowed_packet = " + std::to_string(std::stoull(old_)));
}

void KillFixtureConnection(const std::string& id) {
  auto cfg = client::ParseDsn(FixtureDsn());
  ASSERT_TRUE(cfg.ok()) << cfg.err.message();
  client::DB admin(cfg.value);
  // Passing the id through a number keeps anything but digits out of the statement; stoull throws
  // if the text does not start with a number.
  auto killed = admin.Exec("KILL CONNECTION " + std::to_string(std::stoull(id)));
  ASSERT_TRUE(killed.ok()) << killed.err.message();
  // KILL can return before the session is gone, so the process list is polled until the id no
  // longer appears or a query fails.
  for (;;) {
    auto r = admin.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
    ASSERT_TRUE(r.ok()) << r.err.message();
    if (r.value.rows.at(0).at(0) == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace trawlmate::testing
