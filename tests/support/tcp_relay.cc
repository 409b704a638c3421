/*
 * Accepts loopback connections, opens one to the target port for each, and copies bytes both ways
 * on a single thread built around poll. Only that thread touches `pairs_` until the destructor has
 * joined it. Stall, Resume and the destructor set atomic flags and then write to a pipe in the
 * poll set, which makes the thread read the flags again.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace trawlmate::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Moves what `from` has to `to`; false when either side is done.
bool Pump(int from, int to) {
  // Called once poll has reported `from`, so recv does not normally wait; 0 means the peer closed
  // its side. The whole chunk is sent before returning, so no bytes need keeping between turns.
  std::array<char, 65536> buf;
  ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // A small receive buffer, inherited by accepted sockets, so that a large write from the client
  // fills up soon once the relay stops reading.
  int small = 4096;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr = Loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Non-blocking, so that draining the pipe in Run ends when it is empty, and Wake does not block
  // on a full one, where a wake-up is already pending.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  // The flag comes before the wake-up: poll has no timeout, so a thread woken too early would
  // sleep again and the join would not return.
  stop_ = true;
  Wake();
  thread_.join();
  for (const Pair& p : pairs_) {
    ::close(p.client);
    ::close(p.upstream);
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpRelay::Wake() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
}

void TcpRelay::Stall() {
  stalled_ = true;
  Wake();
}

void TcpRelay::Resume() {
  stalled_ = false;
  Wake();
}

void TcpRelay::Run() {
  while (!stop_) {
    // Read once per turn, so that the poll set and the copying below agree even if Stall or Resume
    // comes in between.
    const bool stalled = stalled_;
    const size_t polled = stalled ? 0 : pairs_.size();
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // Stalled pairs are not polled at all: their unread data would make poll return at once, over
    // and over. The bytes wait in the kernel's buffers until Resume.
    if (!stalled) {
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.upstream, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
    if (fds[0].revents != 0) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client >= 0) {
        int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(target_port_);
        // If the target refuses, the client is closed too and sees its connection end.
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          pairs_.push_back({client, upstream});
        } else {
          ::close(client);
          ::close(upstream);
        }
      }
    }
    if (stalled) continue;
    // Pairs whose either side ended are closed on both sides; one accepted just now waits for
    // the next turn.
    std::vector<Pair> alive;
    for (size_t i = polled; i < pairs_.size(); ++i) alive.push_back(pairs_[i]);
    for (size_t i = 0; i < polled; ++i) {
      // Slots 0 and 1 are the pipe and the listener, so pair 1 has its client in slot 4 and its
      // upstream in slot 5.
      const pollfd& c = fds[2 + 2 * i];
      const pollfd& u = fds[3 + 2 * i];
      bool ok = true;
      // Any event counts, not just POLLIN: on a hang-up or error recv reports the end, and the
      // pair is closed.
      if (c.revents != 0) ok = Pump(pairs_[i].client, pairs_[i].upstream);
      if (ok && u.revents != 0) ok = Pump(pairs_[i].upstream, pairs_[i].client);
      if (ok) {
        alive.push_back(pairs_[i]);
      } else {
        ::close(pairs_[i].client);
        ::close(pairs_[i].upstream);
      }
    }
    pairs_ = std::move(alive);
  }
}

}  // namespace trawlmate::testing
