// The dashboard streams against a real server: a client that stops reading loses its listener
// (by the write limit, or by its outbox's bound while a run floods the stream) and the other
// clients of the scene and the run go on; a client sending an oversized message loses its own
// connection only.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "global_var/settings.h"
#include "http/http.h"
#include "spider_engine/task_result/impl/service_impl.h"
#include "spider_engine/task_result/model/resp_handler/websocket_handler.h"
#include "support/ws_client.h"
#include "utils/clock/clock.h"
#include "utils/clock/waits.h"
#include "utils/pool/worker_pool.h"
#include "utils/value/value.h"

namespace trawlmate::biz {
namespace {

using spider_engine::task_result::model::resp_handler::HeartMsg;
using spider_engine::task_result::model::resp_handler::WebSocketHandler;
using testing::WsClient;

std::chrono::milliseconds Heartbeat() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      utils::clock::Scaled(utils::clock::waits::kWebSocketHeartbeat));
}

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
  server.Every(Heartbeat(), [&] { handler.HeartBeat(); });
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

// A run floods the progress stream while one client never reads. Only the outbox's bound can
// drop that client here (the write limit is an hour): the run's deltas are all handled, the
// reading client gets every message in order, and the stalled one is closed and unregistered.
TEST(DashboardStream, AListenerThatNeverReadsIsDroppedWhileTheOthersAndTheRunGoOn) {
  ASSERT_TRUE(global_var::Init().ok());
  auto service = spider_engine::task_result::impl::NewServiceImpl();
  auto handler = service->GetWebSocketHandler("progress");
  http::ServerOptions opts;
  opts.write_timeout = std::chrono::hours(1);
  http::Server server(opts);
  http::WebSocketOptions stream;
  stream.mode = http::WebSocketOptions::Mode::kInline;
  stream.write_timeout = std::chrono::hours(1);
  stream.outbox_limit = 64 << 10;
  server.GetWebSocket(
      "/task_progress",
      [&](http::Request& req, http::Upgrade& up) { handler->WSHeartBeatHandler(req, up); },
      stream);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();

  WsClient stalled(server.port(), 4096);  // never reads
  ASSERT_EQ(stalled.Handshake("/task_progress").rfind("HTTP/1.1 101", 0), 0u);
  WsClient reader(server.port());
  ASSERT_EQ(reader.Handshake("/task_progress").rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_EQ(reader.Frame(), std::make_pair(1, HeartMsg));
  ASSERT_EQ(handler->ConnectionCount(), 2u);

  // The reader takes every message until the server ends its connection at the stop.
  std::atomic<size_t> got{0};
  auto received = std::async(std::launch::async, [&] {
    std::vector<int64_t> counts;
    for (;;) {
      auto [op, text] = reader.Frame();
      if (op != 1) break;
      if (text == HeartMsg) continue;
      counts.push_back(Value::parse(text)["task_count"].get<int64_t>());
      got.store(counts.size());
    }
    return counts;
  });
  ASSERT_FALSE(service->SetTagStart("flood", "flood_1"));
  service->RegisterTag("flood_1", "flood", "a run that floods its stream",
                       utils::clock::Now());
  // How much the kernel buffers for a client that does not read depends on the machine, so the
  // run floods in batches until the stalled client is dropped (or a cap says it never was). Each
  // batch waits for the reader to take it, so a reader slowed by a busy machine never holds more
  // than a small batch and is not dropped itself.
  constexpr size_t kBatch = 20;
  constexpr size_t kMaxDeltas = 200'000;
  size_t sent = 0;
  utils::WaitCounter pending;
  while (handler->ConnectionCount() != 1 && sent < kMaxDeltas) {
    for (size_t i = 0; i < kBatch; ++i, ++sent) {
      pending.Add();
      service->ReceiveTaskCountDelta(
          spider_engine::channel_delta::NewTaskCountDelta("flood_1", 1, 0),
          [&] { pending.Done(); });
    }
    pending.Wait();  // the run is not held up by the client that does not read
    while (got.load() < sent && handler->ConnectionCount() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_EQ(handler->ConnectionCount(), 1u) << "not dropped after " << sent << " messages";
  while (got.load() < sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The stalled client's connection was closed by the server: once its buffer is drained, the
  // stream ends.
  for (;;) {
    auto [op, text] = stalled.Frame();
    if (op == -1) break;
  }
  server.Stop();
  EXPECT_EQ(handler->ConnectionCount(), 0u);
  std::vector<int64_t> counts = received.get();
  ASSERT_EQ(counts.size(), sent);
  for (size_t i = 0; i < sent; ++i) ASSERT_EQ(counts[i], static_cast<int64_t>(i + 1)) << i;
}

// A client may send control frames only; a message over the read limit ends its connection with
// "message too big" (1009), and the scene's other client keeps its stream.
TEST(DashboardStream, AnOversizedClientMessageClosesOnlyItsConnection) {
  utils::clock::SetTimeScaleForTest(0.01);  // heartbeats every 20 ms
  Listeners listeners;
  WebSocketHandler handler(
      "taskErr", [&](std::shared_ptr<http::WebSocket> c, std::mutex*) { listeners.Add(c); },
      [&](http::WebSocket* c) { listeners.Remove(c); });
  http::Server server;
  http::WebSocketOptions stream;
  stream.mode = http::WebSocketOptions::Mode::kInline;
  server.GetWebSocket(
      "/task_err",
      [&](http::Request& req, http::Upgrade& up) { handler.WSHeartBeatHandler(req, up); }, stream);
  server.Every(Heartbeat(), [&] { handler.HeartBeat(); });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Start();

  WsClient big(server.port());
  ASSERT_EQ(big.Handshake("/task_err").rfind("HTTP/1.1 101", 0), 0u);
  WsClient small(server.port());
  ASSERT_EQ(small.Handshake("/task_err").rfind("HTTP/1.1 101", 0), 0u);
  listeners.WaitFor(2);
  EXPECT_EQ(big.Frame(), std::make_pair(1, HeartMsg));
  EXPECT_EQ(small.Frame(), std::make_pair(1, HeartMsg));

  small.SendText("a short message is read and dropped");
  big.SendText(std::string(64 << 10, 'x'));
  std::pair<int, std::string> frame;
  for (int i = 0; i < 1000; ++i) {  // heartbeats may come first
    frame = big.Frame();
    if (frame != std::make_pair(1, HeartMsg)) break;
  }
  ASSERT_EQ(frame.first, 8);  // close
  ASSERT_GE(frame.second.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(frame.second[0]) << 8) |
                static_cast<unsigned char>(frame.second[1]),
            1009);
  listeners.WaitFor(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(small.Frame(), std::make_pair(1, HeartMsg));
  EXPECT_EQ(handler.ConnectionCount(), 1u);

  server.Stop();
  utils::clock::SetTimeScaleForTest(1.0);
}

}  // namespace
}  // namespace trawlmate::biz
