#include "spider_engine/task_result/model/resp_handler/websocket_handler.h"

#include <memory>
#include <vector>

#include "client/log.h"
#include "client/metrics.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::resp_handler {

const std::string HeartMsg = MarshalJson(Value::object({{"heart", "heart"}}));

namespace {

// The heartbeat as one frame queued on every connection.
const http::Frame& HeartFrame() {
  static const http::Frame frame = std::make_shared<const std::string>(HeartMsg);
  return frame;
}

}  // namespace

WebSocketHandler::WebSocketHandler(std::string bizScene, RegisterListener registerListenerFunc,
                                   RecycleListener recycleListenerFunc)
    : bizScene_(std::move(bizScene)),
      registerListenerFunc_(std::move(registerListenerFunc)),
      recycleListenerFunc_(std::move(recycleListenerFunc)),
      // The stream shows in the metrics from the start, with no listener.
      listening_(&client::metrics::Global().WebSocketListeners(bizScene_)) {}

Error WebSocketHandler::sendMessage(http::WebSocket& connection, std::string_view message) {
  std::lock_guard lock(connLock_);
  return connection.Queue(std::make_shared<const std::string>(message));
}

void WebSocketHandler::WSHeartBeatHandler(http::Request&, http::Upgrade& upgrade) {
  Result<std::shared_ptr<http::WebSocket>> accepted = upgrade.Accept();
  if (accepted.err) {
    client::Default().Error(
        fmt::format("[WebSocketHandler.SendMessage] Upgrade error:[{}], bizScene:[{}]",
                    accepted.err.message(), bizScene_));
    return;
  }
  std::shared_ptr<http::WebSocket> connection = std::move(accepted.value);
  {
    std::lock_guard lock(connLock_);
    if (connection->Queue(HeartFrame())) {
      // The refused frame has ended the connection already; this close only tidies up.
      (void)connection->Close();
      return;
    }
    connections_.emplace(connection.get(), connection);
    listening_->Increment();
  }
  if (registerListenerFunc_) registerListenerFunc_(connection, &connLock_);
  // Runs at once when the connection has already ended.
  connection->OnClosed([this, raw = connection.get()] { drop(raw); });
}

void WebSocketHandler::HeartBeat() {
  std::vector<http::WebSocket*> refused;
  {
    std::lock_guard lock(connLock_);
    for (const auto& [raw, connection] : connections_) {
      if (connection->Queue(HeartFrame())) refused.push_back(raw);
    }
  }
  for (http::WebSocket* raw : refused) drop(raw);
}

size_t WebSocketHandler::ConnectionCount() {
  std::lock_guard lock(connLock_);
  return connections_.size();
}

void WebSocketHandler::drop(http::WebSocket* raw) {
  std::shared_ptr<http::WebSocket> connection;
  {
    std::lock_guard lock(connLock_);
    auto it = connections_.find(raw);
    if (it == connections_.end()) return;
    connection = std::move(it->second);
    connections_.erase(it);
    listening_->Decrement();
  }
  if (recycleListenerFunc_) recycleListenerFunc_(connection.get());
  // Dropped connections have ended or refused a frame (which ends them): the close only makes
  // sure, and there is no one left to tell of a failure.
  (void)connection->Close();
}

}  // namespace trawlmate::spider_engine::task_result::model::resp_handler
