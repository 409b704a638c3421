// A dashboard stream with a write limit: a client that stops reading loses its listener once a
// write to it stalls past the limit, and the other clients of the scene, whose writes share the
// scene's lock with it, keep getting their heartbeats.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "http/http.h"
#include "spider_engine/task_result/model/resp_handler/websocket_handler.h"
#include "support/ws_client.h"
#include "utils/clock/clock.h"

namespace trawlmate::biz {
namespace {

using spider_engine::task_result::model::resp_handler::HeartMsg;
using spider_engine::task_result::model::resp_handler::WebSocketHandler;
using testing::WsClient;

class Listeners {
 public:
  void Add(std::shared_ptr<http::WebSocket> c) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(c));
    cv_.notify_all();
  }
  void Remove(http::WebSocket* c) {
    std::lock_guard lock(mu_);
    std::erase_if(all_, [&](const auto& p) { return p.get() == c; });
    cv_.notify_all();
  }
  // Waits until `n` listeners are registered; the newest one.
  std::shared_ptr<http::WebSocket> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return all_.size() == n; });
    return n == 0 ? nullptr : all_.back();
  }
  bool Has(http::WebSocket* c) {
    std::lock_guard lock(mu_);
    for (const auto& p : all_) {
      if (p.get() == c) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<http::WebSocket>> all_;
};

TEST(DashboardStream, AStalledListenerIsDroppedAndTheOthersGoOn) {
  utils::clock::SetTimeScaleForTest(0.01);  // heartbeats every 20 ms
  Listeners listeners;
  WebSocketHandler handler(
      "progress", [&](std::shared_ptr<http::WebSocket> c, std::mutex*) { listeners.Add(c); },
      [&](http::WebSocket* c) { listeners.Remove(c); });
  http::ServerOptions opts;
  opts.write_timeout = std::chrono::hours(1);  // only the stream's own limit ends a stalled write
  http::Server server(opts);
  http::WebSocketOptions stream;
  stream.write_timeout = std::chrono::milliseconds(200);
  server.GetWebSocket(
      "/task_progress",
      [&](http::Request& req, http::Upgrade& up) { handler.WSHeartBeatHandler(req, up); }, stream);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();

  WsClient stalled(server.port(), 4096);  // never reads
  ASSERT_EQ(stalled.Handshake("/task_progress").rfind("HTTP/1.1 101", 0), 0u);
  std::shared_ptr<http::WebSocket> stalledConn = listeners.WaitFor(1);
  WsClient reader(server.port());
  ASSERT_EQ(reader.Handshake("/task_progress").rfind("HTTP/1.1 101", 0), 0u);
  listeners.WaitFor(2);
  EXPECT_EQ(reader.Frame(), std::make_pair(1, HeartMsg));

  // Broadcasts to the stalled client, each under the scene's lock, until one fails.
  auto broadcast = std::async(std::launch::async, [&] {
    const std::string big(1 << 20, 'x');
    Error err;
    while (!err) err = handler.sendMessage(*stalledConn, big);
    return err;
  });
  EXPECT_TRUE(broadcast.get());
  stalledConn.reset();
  // Its heartbeat loop ends at its next write and removes it; the reader still gets heartbeats.
  listeners.WaitFor(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.Frame(), std::make_pair(1, HeartMsg));

  server.Stop();
  utils::clock::SetTimeScaleForTest(1.0);
}

}  // namespace
}  // namespace trawlmate::biz
