#include "spider_engine/task_result/model/resp_handler/websocket_handler.h"

#include <memory>

#include "client/log.h"
#include "client/metrics.h"
#include "utils/clock/clock.h"
#include "utils/clock/waits.h"
#include "utils/context/context.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::resp_handler {

const std::string HeartMsg = MarshalJson(Value::object({{"heart", "heart"}}));

WebSocketHandler::WebSocketHandler(std::string bizScene, RegisterListener registerListenerFunc,
                                   RecycleListener recycleListenerFunc)
    : bizScene_(std::move(bizScene)),
      registerListenerFunc_(std::move(registerListenerFunc)),
      recycleListenerFunc_(std::move(recycleListenerFunc)) {
  // The stream shows in the metrics from the start, with no listener.
  (void)client::metrics::Global().WebSocketListeners(bizScene_);
}

Error WebSocketHandler::sendMessage(http::WebSocket& connection, std::string_view message) {
  std::lock_guard lock(connLock_);
  return connection.SendText(message);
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
  if (registerListenerFunc_) registerListenerFunc_(connection, &connLock_);
  client::metrics::GaugeHold listening(client::metrics::Global().WebSocketListeners(bizScene_));
  // A closed peer shows up as a failed write, at the latest at the next heartbeat.
  while (!sendMessage(*connection, HeartMsg)) {
    if (utils::clock::Sleep(utils::Context::Background(), utils::clock::waits::kWebSocketHeartbeat))
      break;
  }
  if (recycleListenerFunc_) recycleListenerFunc_(connection.get());
  listening.Release();
  std::lock_guard lock(connLock_);
  connection->Close();
}

}  // namespace trawlmate::spider_engine::task_result::model::resp_handler
