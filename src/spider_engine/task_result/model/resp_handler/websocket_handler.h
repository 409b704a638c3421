// The dashboard's WebSocket streams: one handler per scene. Each accepted connection is registered
// with the scene's broadcast pool and gets a heartbeat ({"heart":"heart"}) at once and then every
// two seconds on its own thread; the first failed write ends the loop, unregisters the connection
// and closes it. The server never reads what a client sends. Every write to a connection of the
// scene, heartbeat or broadcast, holds the scene's one write lock, so frames never interleave.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http.h"
#include "utils/result/result.h"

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

  // The WebSocket route: upgrades the request and serves the connection until a write fails.
  void WSHeartBeatHandler(http::Request& request, http::Upgrade& upgrade);
  // Writes one text frame under the scene's write lock.
  Error sendMessage(http::WebSocket& connection, std::string_view message);

  const std::string& bizScene() const { return bizScene_; }
  std::mutex& connLock() { return connLock_; }

 private:
  const std::string bizScene_;
  RegisterListener registerListenerFunc_;
  RecycleListener recycleListenerFunc_;
  std::mutex connLock_;
};

}  // namespace trawlmate::spider_engine::task_result::model::resp_handler
