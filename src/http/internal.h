// Shared by the two translation units that hold the Asio/Beast code (server.cc, websocket.cc).
// Nothing else includes this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http.h"

namespace trawlmate::http::internal {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Lets a handler thread wait for an operation that completes on an I/O thread.
class Waiter {
 public:
  void Done(boost::system::error_code ec) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      ec_ = ec;
    }
    cv_.notify_all();
  }
  // True when the operation completed; false when `limit` passed or the server stopped first.
  bool Wait(std::chrono::milliseconds limit, const std::atomic<bool>& stopped) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (!done_) {
      if (stopped.load() || std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }
  boost::system::error_code ec() {
    std::lock_guard lock(mu_);
    return ec_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  boost::system::error_code ec_;
};

bool IsWebSocketUpgrade(const BeastRequest& msg);

// The limits of one WebSocket connection (see WebSocketOptions).
struct WebSocketLimits {
  std::chrono::milliseconds write_timeout;
  size_t read_limit;
  size_t outbox_limit;
  std::chrono::milliseconds idle_timeout;
};

// The WebSocket connections of one server that have not ended.
class WebSocketRegistry;
std::shared_ptr<WebSocketRegistry> NewWebSocketRegistry();
// Closes every connection of the registry (their OnClosed callbacks run on their I/O threads) and
// waits up to `limit` for them to end. Called by a stop while the I/O threads still run.
void EndWebSockets(WebSocketRegistry& registry, std::chrono::milliseconds limit);

// Called on the connection's I/O thread: takes the socket over and starts the handshake;
// `accepted` (when given) is completed on that thread with its outcome. The returned handle closes
// the connection when released, unless a close was asked for. `slot` is held until the connection
// has ended (the server's count of open WebSocket connections).
std::shared_ptr<WebSocket> StartWebSocket(boost::asio::ip::tcp::socket socket, BeastRequest msg,
                                          std::shared_ptr<const std::atomic<bool>> stopped,
                                          const WebSocketLimits& limits,
                                          std::shared_ptr<Waiter> accepted,
                                          std::shared_ptr<void> slot,
                                          std::shared_ptr<WebSocketRegistry> registry);

}  // namespace trawlmate::http::internal
