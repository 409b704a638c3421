// The result service: the process-wide registry of runs and the hub of the live dashboard. The
// run engine admits and registers its runs here, hands it every status delta, records the run's
// attachment, and at the end reads the run's store result and task errors and marks the run
// finished. All methods may be called from any thread.
//
// Contract of the ten `Receive...Delta` methods: they take the record, queue it for the broadcast
// pool of its kind and return at once; `afterFunc` is called exactly once per call, after the
// record has been handled, also when handling failed. A run's end waits for these calls, so an
// implementation that drops one makes that run wait for ever.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spider_engine/chrome_action/model/result/data_store_result.h"
#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task_result/model/resp_handler/http_handler.h"
#include "spider_engine/task_result/model/resp_handler/websocket_handler.h"
#include "utils/clock/clock.h"
#include "utils/errors/spider_error.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result {

namespace channel_delta = spider_engine::channel_delta;

using AfterFunc = std::function<void()>;

// Scene keys of the dashboard routes and WebSocket streams.
inline constexpr const char* Http_DashCurrent = "dash_current";
inline constexpr const char* Http_DashFinish = "dash_finish";
inline constexpr const char* WebSocket_Progress = "progress";
inline constexpr const char* WebSocket_StoreResult = "storeResult";
inline constexpr const char* WebSocket_TaskErr = "taskErr";
inline constexpr const char* WebSocket_FieldNotExist = "fieldNotExist";
inline constexpr const char* WebSocket_ValueCheck = "valueCheck";
inline constexpr const char* WebSocket_OptimizeErr = "optimizeErr";
inline constexpr const char* WebSocket_CostTime = "costTime";
inline constexpr const char* WebSocket_NewTask = "newTask";
inline constexpr const char* WebSocket_FinishTask = "finishTask";
inline constexpr const char* WebSocket_ErrorTask = "errorTask";

class Service {
 public:
  virtual ~Service() = default;

  // Admits a new run: refused when the tag is known (current or finished) or when a current
  // run's tag contains the prefix.
  virtual Error SetTagStart(const std::string& tagPrefix, const std::string& tag) = 0;
  // Creates the run's view and title.
  virtual void RegisterTag(const std::string& tag, const std::string& title,
                           const std::string& describe, utils::clock::WallTime startTime) = 0;

  virtual void ReceiveTaskCountDelta(channel_delta::TaskCountDeltaPtr delta,
                                     AfterFunc afterFunc) = 0;
  virtual void ReceiveStoreResultDelta(channel_delta::DataStoreResultDeltaPtr delta,
                                       AfterFunc afterFunc) = 0;
  virtual void ReceiveTaskErrDelta(channel_delta::TaskErrDeltaPtr delta, AfterFunc afterFunc) = 0;
  virtual void ReceiveValueCheckDelta(channel_delta::ValueCheckDeltaPtr delta,
                                      AfterFunc afterFunc) = 0;
  virtual void ReceiveOptimizeErrDelta(channel_delta::OptimizeErrDeltaPtr delta,
                                       AfterFunc afterFunc) = 0;
  virtual void ReceiveFieldNotExistDelta(channel_delta::TaskFieldNotExistDeltaPtr delta,
                                         AfterFunc afterFunc) = 0;
  virtual void ReceiveCostTimeDelta(channel_delta::CostTimeDeltaPtr delta, AfterFunc afterFunc) = 0;
  virtual void ReceiveNewTaskDelta(channel_delta::NewTaskDeltaPtr delta, AfterFunc afterFunc) = 0;
  virtual void ReceiveFinishTaskDelta(channel_delta::FinishTaskDeltaPtr delta,
                                      AfterFunc afterFunc) = 0;
  virtual void ReceiveErrorTaskDelta(channel_delta::ErrorTaskDeltaPtr delta,
                                     AfterFunc afterFunc) = 0;

  // Records the run's attachment file; an empty name records none.
  virtual void SetAttachResult(const std::string& tag, const std::string& fileName) = 0;
  // Marks the run finished, archives its view and drops its state.
  virtual void SetTagFinish(const std::string& tag) = 0;
  // Hands over the run's task errors in arrival order and forgets them.
  virtual std::vector<utils::errors::SpiderError> GetTaskErr(const std::string& tag) = 0;
  // A copy of the run's merged store result while its view is registered; null otherwise.
  virtual chrome_action::model::result::DataStoreResultPtr GetDataStoreResult(
      const std::string& tag) = 0;
  // What the current run of a tag has in flight (a list), shown in its snapshot under
  // "in_flight". Set once at start-up, before the server starts; without it the list is empty.
  virtual void SetInFlightSource(std::function<Value(const std::string& tag)> source) {
    (void)source;
  }
  // Snapshots of the current and the finished runs for the dashboard.
  virtual ValueMap GetCurrentRootTaskData() = 0;
  virtual ValueMap GetFinishedRootTaskData() = 0;
  // A new handler of a snapshot route: the current snapshot for Http_DashCurrent, the finished one
  // for Http_DashFinish, no snapshot function for any other key.
  virtual model::resp_handler::HttpHandler GetHttpHandler(const std::string& bizScene) = 0;
  // The one handler of a WebSocket scene, created on first request and then the same for the
  // life of the service. A key that names no stream gets a handler that registers nowhere.
  virtual std::shared_ptr<model::resp_handler::WebSocketHandler> GetWebSocketHandler(
      const std::string& bizScene) = 0;
};

// The process-wide result service. The start-up creates it before any other work and hands it to
// the engine; the engine never asks for it here.
std::shared_ptr<Service> GetService();

}  // namespace trawlmate::spider_engine::task_result
