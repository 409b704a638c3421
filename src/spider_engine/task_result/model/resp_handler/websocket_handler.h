// The dashboard's WebSocket streams: one handler per scene. Each accepted connection gets a
// heartbeat ({"heart":"heart"}) at once and is registered with the scene's broadcast pool; then
// `HeartBeat`, called every two seconds by one timer per scene, appends the heartbeat to every
// connection of the scene. Nothing here waits for a client: a write only appends the frame to the
// connection's outbox (http::WebSocket::Queue), and the connection's I/O thread sends it. A
// connection whose append fails (it ended, or its client does not keep up: see the route's outbox
// bound and write limit) or that ends on its own is unregistered and closed, once. What a client
// sends is read only to answer control frames. Every append to a connection of the scene,
// heartbeat or broadcast, holds the scene's one write lock, so frames of one scene are queued in
// one order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http.h"
#include "utils/result/result.h"

namespace prometheus {
class Gauge;
}  // namespace prometheus

namespace trawlmate::spider_engine::task_result::model::resp_handler {

// The heartbeat message.
extern const std::string HeartMsg;

class WebSocketHandler {
 public:
  // Adds a connection, with the lock that guards writes to it, to the scene's broadcast pool.
  using RegisterListener = std::function<void(std::shared_ptr<http::WebSocket>, std::mutex*)>;
  // Removes a connection from the scene's broadcast pool (an absent one is ignored).
  using RecycleListener = std::function<void(http::WebSocket*)>;

  WebSocketHandler(std::string bizScene, RegisterListener registerListenerFunc,
                   RecycleListener recycleListenerFunc);
  WebSocketHandler(const WebSocketHandler&) = delete;
  WebSocketHandler& operator=(const WebSocketHandler&) = delete;

  // The WebSocket route: upgrades the request, queues the first heartbeat, registers the
  // connection and returns; it never blocks after the upgrade, so it may run on an I/O thread.
  // The handler must outlive the server whose connections it holds.
  void WSHeartBeatHandler(http::Request& request, http::Upgrade& upgrade);
  // Appends the heartbeat to every connection of the scene; a connection that refuses it is
  // unregistered and closed.
  void HeartBeat();
  // Appends one text frame under the scene's write lock.
  Error sendMessage(http::WebSocket& connection, std::string_view message);

  const std::string& bizScene() const { return bizScene_; }
  std::mutex& connLock() { return connLock_; }
  // Connections of the scene that have not ended.
  size_t ConnectionCount();

 private:
  // Unregisters and closes the connection, once; an unknown one is ignored.
  void drop(http::WebSocket* connection);

  const std::string bizScene_;
  RegisterListener registerListenerFunc_;
  RecycleListener recycleListenerFunc_;
  prometheus::Gauge* listening_;
  std::mutex connLock_;
  // The open connections of the scene, guarded by connLock_.
  std::map<http::WebSocket*, std::shared_ptr<http::WebSocket>> connections_;
};

}  // namespace trawlmate::spider_engine::task_result::model::resp_handler
