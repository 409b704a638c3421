// The result service. Runs are admitted by tag, registered with a live view, fed by ten broadcast
// pools (one per kind of status delta, each with one worker that folds the delta into the run's
// view or the shared charts and then writes the change to the kind's listeners), archived when
// they finish, and served as snapshots.
//
// Guards: each map has its reader-writer lock; each run view has its own mutex, held while a
// consumer changes the view and while the view is written to JSON or converted; the shared charts
// guard themselves. No method holds two of the map locks at once, and a map lock is never held
// while a view's mutex is taken.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/http.h"
#include "spider_engine/task_result/model/po/cost_time_stats.h"
#include "spider_engine/task_result/model/po/finish_task_cache.h"
#include "spider_engine/task_result/model/po/run_lookup.h"
#include "spider_engine/task_result/model/po/task_count_stats.h"
#include "spider_engine/task_result/model/po/task_tag_with_status.h"
#include "spider_engine/task_result/model/vo/task_vo.h"
#include "spider_engine/task_result/service.h"
#include "utils/broadcast_pool/broadcast_pool.h"

namespace trawlmate::spider_engine::task_result::impl {

namespace vo = model::vo;

class ServiceImpl : public Service, private model::po::RunLookup {
 public:
  using ListenerFunc = model::resp_handler::WebSocketHandler::RegisterListener;
  using RecycleFunc = model::resp_handler::WebSocketHandler::RecycleListener;

  ServiceImpl();
  ~ServiceImpl() override;

  Error SetTagStart(const std::string& tagPrefix, const std::string& tag) override;
  void RegisterTag(const std::string& tag, const std::string& title, const std::string& describe,
                   utils::clock::WallTime startTime) override;

  // Each delta goes to the broadcast pool of its kind.
  void ReceiveTaskCountDelta(channel_delta::TaskCountDeltaPtr delta, AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }
  void ReceiveStoreResultDelta(channel_delta::DataStoreResultDeltaPtr delta,
                               AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }
  void ReceiveTaskErrDelta(channel_delta::TaskErrDeltaPtr delta, AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }
  void ReceiveValueCheckDelta(channel_delta::ValueCheckDeltaPtr delta,
                              AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }
  void ReceiveOptimizeErrDelta(channel_delta::OptimizeErrDeltaPtr delta,
                               AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }
  void ReceiveFieldNotExistDelta(channel_delta::TaskFieldNotExistDeltaPtr delta,
                                 AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }
  void ReceiveCostTimeDelta(channel_delta::CostTimeDeltaPtr delta, AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }
  void ReceiveNewTaskDelta(channel_delta::NewTaskDeltaPtr delta, AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }
  void ReceiveFinishTaskDelta(channel_delta::FinishTaskDeltaPtr delta,
                              AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }
  void ReceiveErrorTaskDelta(channel_delta::ErrorTaskDeltaPtr delta, AfterFunc afterFunc) override {
    Broadcast(std::move(delta), std::move(afterFunc));
  }

  void SetAttachResult(const std::string& tag, const std::string& fileName) override;
  void SetTagFinish(const std::string& tag) override;
  std::vector<utils::errors::SpiderError> GetTaskErr(const std::string& tag) override;
  chrome_action::model::result::DataStoreResultPtr GetDataStoreResult(
      const std::string& tag) override;
  void SetInFlightSource(std::function<Value(const std::string& tag)> source) override {
    inFlightSource = std::move(source);
  }
  ValueMap GetCurrentRootTaskData() override;
  ValueMap GetFinishedRootTaskData() override;
  // The two snapshots as the JSON bytes the routes send. The current one is rebuilt only when
  // something it shows has changed since the last build (a version counter bumped by every
  // change); the finished one only when a run has finished since, a folder holding an attachment
  // of a finished run has changed (entries added, removed or renamed), or a folder setting has.
  // Otherwise both cost a look at the version (and at those folders) and the caller's copy.
  std::shared_ptr<const std::string> CurrentSnapshotJson();
  std::shared_ptr<const std::string> FinishedSnapshotJson();
  model::resp_handler::HttpHandler GetHttpHandler(const std::string& bizScene) override;
  std::shared_ptr<model::resp_handler::WebSocketHandler> GetWebSocketHandler(
      const std::string& bizScene) override;

  // The function that adds a connection to the pool of a WebSocket scene, and the one that
  // removes it; empty for a key that names no stream.
  ListenerFunc NewBoardcastListener(const std::string& bizScene);
  RecycleFunc RecycleBoardcastListener(const std::string& bizScene);

 private:
  // A run's live view with the mutex that guards it. StartTimeStr never changes after
  // registration, so the chart labels read it without the mutex.
  struct RunView {
    explicit RunView(vo::SingleTaskVOPtr v) : vo(std::move(v)) {}
    std::mutex mu;
    const vo::SingleTaskVOPtr vo;
  };
  using RunViewPtr = std::shared_ptr<RunView>;

  template <typename Delta>
  using Pool = utils::broadcast_pool::BroadcastPool<Delta, http::WebSocket, http::Frame>;
  template <typename Delta>
  using PoolPtr = std::unique_ptr<Pool<Delta>>;
  // One broadcast pool per kind of delta, found by the delta's type.
  using Pools = std::tuple<PoolPtr<channel_delta::TaskCountDeltaPtr>,
                           PoolPtr<channel_delta::DataStoreResultDeltaPtr>,
                           PoolPtr<channel_delta::TaskErrDeltaPtr>,
                           PoolPtr<channel_delta::ValueCheckDeltaPtr>,
                           PoolPtr<channel_delta::OptimizeErrDeltaPtr>,
                           PoolPtr<channel_delta::TaskFieldNotExistDeltaPtr>,
                           PoolPtr<channel_delta::CostTimeDeltaPtr>,
                           PoolPtr<channel_delta::NewTaskDeltaPtr>,
                           PoolPtr<channel_delta::FinishTaskDeltaPtr>,
                           PoolPtr<channel_delta::ErrorTaskDeltaPtr>>;

  // A snapshot's bytes with what they were built from.
  struct CachedSnapshot {
    uint64_t version = 0;
    std::shared_ptr<const std::string> json;
    // Current snapshot only: when it was built (its times and what is in flight move on).
    utils::clock::SteadyTime built{};
    // Finished snapshot only: the folder settings and the state of every folder holding an
    // attachment of a finished run, when it was built.
    model::po::AttachStamp attachments;
  };

  // RunLookup, for the chart rebuilds.
  std::vector<std::string> CurrentTags() const override;
  std::string Title(const std::string& tag) const override;
  std::string StartTimeStr(const std::string& tag) const override;

  template <typename Delta>
  void Broadcast(Delta delta, AfterFunc afterFunc) {
    std::get<PoolPtr<Delta>>(pools)->SendBroadcastMessage(std::move(delta), std::move(afterFunc));
  }
  // Creates the pool of a delta kind and lists its listener functions under the WebSocket scene.
  template <typename Delta, typename Build>
  void addPool(const char* webSocketScene, const char* poolName, Build build,
               Error (*send)(http::WebSocket&, const http::Frame&));

  RunViewPtr findView(const std::string& tag) const;
  // The second half of the finish: archive the view, drop the run's state.
  void tagFinishRecycle(const std::string& tag);

  // Builders of the seven statistics kinds.
  Result<std::string> taskCountMsg(channel_delta::TaskCountDeltaPtr& delta);
  Result<std::string> storeResultMsg(channel_delta::DataStoreResultDeltaPtr& delta);
  Result<std::string> taskErrMsg(channel_delta::TaskErrDeltaPtr& delta);
  Result<std::string> valueCheckMsg(channel_delta::ValueCheckDeltaPtr& delta);
  Result<std::string> optimizeErrMsg(channel_delta::OptimizeErrDeltaPtr& delta);
  Result<std::string> fieldNotExistMsg(channel_delta::TaskFieldNotExistDeltaPtr& delta);
  Result<std::string> costTimeMsg(channel_delta::CostTimeDeltaPtr& delta);

  model::po::FinshTaskCache finishTaskCache;
  // The finished records as archived, kept in memory: written once when their run finishes, gone
  // only with the process (the archive folder is emptied at start-up). A record whose archive
  // write failed is left out, as the archive would leave it out.
  std::unordered_map<std::string, vo::FinishTaskResult> finishedRecords;
  mutable std::shared_mutex finishedRecordsLock;

  // Bumped after every change the current snapshot shows (admission, registration, a consumed
  // statistics delta, an attachment, a finish), and after every finish for the finished one.
  std::atomic<uint64_t> currentVersion{1};
  std::atomic<uint64_t> finishedVersion{1};
  // The last bytes built; the build mutexes let one request build while the others wait for it.
  std::mutex currentBuildLock, finishedBuildLock;
  std::shared_ptr<const CachedSnapshot> currentCache, finishedCache;
  std::function<Value(const std::string& tag)> inFlightSource;
  std::mutex cacheLock;  // guards the two pointers above

  std::unordered_map<std::string, RunViewPtr> taskVoMap{32};
  mutable std::shared_mutex taskVoMapLock;
  std::unordered_map<std::string, std::string> taskTitleMap;
  mutable std::shared_mutex taskTitleMapLock;
  std::unordered_map<std::string, std::vector<utils::errors::SpiderError>> spiderErrMap;
  std::shared_mutex spiderErrMapLock;
  model::po::TaskTagWithStatus tagWithStatus;
  model::po::TaskCountStats taskCountStats;
  model::po::CostTimeStats costTimeStats;

  std::mutex webSocketHandlerMapLock;
  std::map<std::string, std::shared_ptr<model::resp_handler::WebSocketHandler>> webSocketHandlerMap;
  // Scene key -> the pool's listener functions.
  std::map<std::string, std::pair<ListenerFunc, RecycleFunc>> listenerFuncs;

  // Last: their workers stop (running what is queued) before the state they use goes away.
  Pools pools;
};

// A result service of its own (the process-wide one is GetService()).
std::shared_ptr<ServiceImpl> NewServiceImpl();

}  // namespace trawlmate::spider_engine::task_result::impl
