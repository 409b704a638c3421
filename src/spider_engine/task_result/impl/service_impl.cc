/*
 * Turns the deltas of running tasks into dashboard state, served as WebSocket messages and as HTTP
 * snapshots. A run gets its RunView at RegisterTag; a statistics delta goes through its pool's
 * builder, which updates the run's state and returns the JSON to broadcast. SetTagFinish takes the
 * view away and makes a finished record of it. Snapshots are cached under version counters, which
 * are bumped after a change. A run's store result and attachment name live in the view, so
 * GetDataStoreResult and SetAttachResult must be called before SetTagFinish.
 */
#include "spider_engine/task_result/impl/service_impl.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "spider_engine/task_result/model/po/view_stats.h"

namespace trawlmate::spider_engine::task_result {

namespace cd = channel_delta;
namespace po = model::po;
using model::resp_handler::HttpHandler;
using model::resp_handler::WebSocketHandler;

std::shared_ptr<Service> GetService() {
  // A local static is initialized once even when several threads arrive together, so all callers
  // share one service and its run registry.
  static const std::shared_ptr<Service> service = impl::NewServiceImpl();
  return service;
}

namespace impl {
namespace {

// A broadcast write of a statistics kind: every message goes out (queued on the connection).
Error AlwaysWrites(http::WebSocket& connection, const http::Frame& message) {
  return connection.Queue(message);
}

// A broadcast write of a per-execution kind: an empty message is skipped.
Error SkipsEmpty(http::WebSocket& connection, const http::Frame& message) {
  // Skipping returns the success value, so an empty message does not look like a failed connection
  // to the pool.
  if (message->empty()) return Error();
  return connection.Queue(message);
}

int64_t UnixSeconds(utils::clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Latest start first by whole seconds; runs of the same second keep their order.
template <typename T, typename StartOf>
void SortLatestFirst(std::vector<T>& list, StartOf startOf) {
  // Starts at 10.2, 12.1 and 10.9 seconds come out as 12.1, 10.2, 10.9: the first and last both
  // count as 10, and the stable sort leaves them in their given order.
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) {
    return UnixSeconds(startOf(a)) > UnixSeconds(startOf(b));
  });
}

template <typename DeltaPtr>
Result<std::string> PassThrough(DeltaPtr& delta) {
  // The delta is moved from, so it must not be read after this call.
  return cd::GetJson(std::move(delta));
}

}  // namespace

// Creates the pool of one delta type and registers how a WebSocket scene joins and leaves it. The
// pool is looked up in the tuple by type, so each delta type can have one pool.
template <typename Delta, typename Build>
void ServiceImpl::addPool(const char* webSocketScene, const char* poolName, Build build,
                          Error (*send)(http::WebSocket&, const http::Frame&)) {
  auto& pool = std::get<PoolPtr<Delta>>(pools);
  pool = std::make_unique<Pool<Delta>>(poolName, std::move(build), send);
  // The listener functions keep this raw pointer. A second call for the same delta type would
  // destroy the pool and leave the functions registered earlier pointing at it.
  auto* p = pool.get();
  listenerFuncs[webSocketScene] = {
      ListenerFunc([p](std::shared_ptr<http::WebSocket> c, std::mutex* l) {
        p->AddListener(std::move(c), l);
      }),
      RecycleFunc([p](http::WebSocket* c) { p->RemoveListener(c); })};
}

ServiceImpl::ServiceImpl() {
  // A statistics builder changes what the current snapshot shows, whatever it returns.
  auto self = [this](auto method) {
    // The wrapper bumps the version after the builder has run. Bumped before, a snapshot built in
    // between would be cached with the old content under the new version.
    return [this, method](auto& delta) {
      auto msg = (this->*method)(delta);
      currentVersion.fetch_add(1);
      return msg;
    };
  };
  addPool<cd::TaskCountDeltaPtr>(WebSocket_Progress, "taskCount_broadcast",
                                 self(&ServiceImpl::taskCountMsg), AlwaysWrites);
  addPool<cd::DataStoreResultDeltaPtr>(WebSocket_StoreResult, "storeResult_broadcast",
                                       self(&ServiceImpl::storeResultMsg), AlwaysWrites);
  addPool<cd::TaskErrDeltaPtr>(WebSocket_TaskErr, "taskErr_broadcast",
                               self(&ServiceImpl::taskErrMsg), AlwaysWrites);
  addPool<cd::ValueCheckDeltaPtr>(WebSocket_ValueCheck, "valueCheck_broadcast",
                                  self(&ServiceImpl::valueCheckMsg), AlwaysWrites);
  addPool<cd::OptimizeErrDeltaPtr>(WebSocket_OptimizeErr, "optimizeErr_broadcast",
                                   self(&ServiceImpl::optimizeErrMsg), AlwaysWrites);
  addPool<cd::TaskFieldNotExistDeltaPtr>(WebSocket_FieldNotExist, "fieldNotExist_broadcast",
                                         self(&ServiceImpl::fieldNotExistMsg), AlwaysWrites);
  addPool<cd::CostTimeDeltaPtr>(WebSocket_CostTime, "costTime_broadcast",
                                self(&ServiceImpl::costTimeMsg), AlwaysWrites);
  // These last three kinds are forwarded as JSON without touching a RunView, so they skip the
  // wrapper and leave the current snapshot's version alone.
  addPool<cd::NewTaskDeltaPtr>(WebSocket_NewTask, "newTask_broadcast",
                               PassThrough<cd::NewTaskDeltaPtr>, SkipsEmpty);
  addPool<cd::FinishTaskDeltaPtr>(WebSocket_FinishTask, "finishTask_broadcast",
                                  PassThrough<cd::FinishTaskDeltaPtr>, SkipsEmpty);
  addPool<cd::ErrorTaskDeltaPtr>(WebSocket_ErrorTask, "errorTask_broadcast",
                                 PassThrough<cd::ErrorTaskDeltaPtr>, SkipsEmpty);
}

ServiceImpl::~ServiceImpl() = default;

std::shared_ptr<ServiceImpl> NewServiceImpl() { return std::make_shared<ServiceImpl>(); }

// ---- run registry ----

Error ServiceImpl::SetTagStart(const std::string& tagPrefix, const std::string& tag) {
  // The version moves even when the start is refused; that costs at most one needless rebuild of
  // the snapshot.
  Error err = tagWithStatus.Start(tagPrefix, tag);
  currentVersion.fetch_add(1);
  return err;
}

// Makes the run visible to the builders: until this is called, findView returns null for the tag
// and its statistics deltas are dropped. Registering a tag again replaces its view with a fresh
// one.
void ServiceImpl::RegisterTag(const std::string& tag, const std::string& title,
                              const std::string& describe, utils::clock::WallTime startTime) {
  auto view = std::make_shared<RunView>(vo::NewSingleTaskVO(tag, title, describe, startTime));
  {
    std::unique_lock lock(taskVoMapLock);
    taskVoMap[tag] = std::move(view);
  }
  {
    std::unique_lock lock(taskTitleMapLock);
    taskTitleMap[tag] = title;
  }
  currentVersion.fetch_add(1);
}

void ServiceImpl::SetAttachResult(const std::string& tag, const std::string& fileName) {
  RunViewPtr view = findView(tag);
  // An unknown or already finished run and an empty name are ignored, and the version stays as it
  // is because nothing shown has changed.
  if (!view || fileName.empty()) return;
  {
    std::lock_guard lock(view->mu);
    view->vo->HasAttachFile = true;
    view->vo->AttachFullName = fileName;
  }
  currentVersion.fetch_add(1);
}

// Both versions move because the run leaves one snapshot and enters the other. They move after the
// recycling, so that a request seeing the new number also finds the moved record.
void ServiceImpl::SetTagFinish(const std::string& tag) {
  tagWithStatus.Finish(tag);
  tagFinishRecycle(tag);
  currentVersion.fetch_add(1);
  finishedVersion.fetch_add(1);
}

void ServiceImpl::tagFinishRecycle(const std::string& tag) {
  RunViewPtr view;
  {
    std::unique_lock lock(taskVoMapLock);
    if (auto it = taskVoMap.find(tag); it != taskVoMap.end()) {
      // With the view out of the map, later deltas of this run find none and are dropped. A
      // builder that already holds the pointer can finish its work, since the pointer is shared.
      view = std::move(it->second);
      taskVoMap.erase(it);
    }
  }
  if (view) {
    vo::FinishTaskResult record;
    {
      std::lock_guard lock(view->mu);
      // The record is copied under the view's mutex, so a builder still at work cannot change the
      // counts halfway through.
      record = vo::ConvertToFinishTaskResult(*view->vo);
    }
    // The record joins the in-memory list only if the cache accepts it; otherwise the run is
    // missing from the finished snapshot. The same tag finished again replaces its earlier record.
    if (finishTaskCache.Set(tag, record)) {
      std::unique_lock lock(finishedRecordsLock);
      finishedRecords.insert_or_assign(tag, std::move(record));
    }
  }
  {
    std::unique_lock lock(taskTitleMapLock);
    taskTitleMap.erase(tag);
  }
  taskCountStats.FinishTagRecycle(tag);
  costTimeStats.FinishTagRecycle(tag);
}

// Hands the errors over instead of copying them: the entry is erased, so a second call for the tag
// returns an empty list unless new errors have arrived. SetTagFinish does not clear this list.
std::vector<utils::errors::SpiderError> ServiceImpl::GetTaskErr(const std::string& tag) {
  std::unique_lock lock(spiderErrMapLock);
  auto it = spiderErrMap.find(tag);
  if (it == spiderErrMap.end()) return {};
  std::vector<utils::errors::SpiderError> errs = std::move(it->second);
  spiderErrMap.erase(it);
  return errs;
}

chrome_action::model::result::DataStoreResultPtr ServiceImpl::GetDataStoreResult(
    const std::string& tag) {
  RunViewPtr view = findView(tag);
  if (!view) return nullptr;
  std::lock_guard lock(view->mu);
  if (!view->vo->DataStoreResult) return nullptr;
  // The caller gets a clone because the builder may go on changing the original once the mutex is
  // released.
  return view->vo->DataStoreResult->Clone();
}

// The shared pointer keeps the view alive after SetTagFinish has erased it from the map. The map
// lock ends with this call, so callers here lock view->mu without holding it; keep that order,
// because a builder may look up a view while it holds view->mu.
ServiceImpl::RunViewPtr ServiceImpl::findView(const std::string& tag) const {
  std::shared_lock lock(taskVoMapLock);
  auto it = taskVoMap.find(tag);
  return it == taskVoMap.end() ? nullptr : it->second;
}

std::vector<std::string> ServiceImpl::CurrentTags() const { return tagWithStatus.CurrentTags(); }

std::string ServiceImpl::Title(const std::string& tag) const {
  std::shared_lock lock(taskTitleMapLock);
  auto it = taskTitleMap.find(tag);
  return it == taskTitleMap.end() ? std::string() : it->second;
}

std::string ServiceImpl::StartTimeStr(const std::string& tag) const {
  RunViewPtr view = findView(tag);
  return view ? view->vo->StartTimeStr : std::string();
}

// ---- builders: each runs on its kind's single worker ----

namespace {

// The view of a delta's run, or the error that drops the delta.
Error NoView(const std::string& tag) { return Error::Fmt("taskVo:[{}] not exist", tag); }

}  // namespace

Result<std::string> ServiceImpl::taskCountMsg(cd::TaskCountDeltaPtr& delta) {
  RunViewPtr view = findView(delta->Tag);
  if (!view) return NoView(delta->Tag);
  ValueMap msg;
  {
    std::lock_guard lock(view->mu);
    // The statistics object receives this service while view->mu is held. A call back into a
    // method that locks the same view, such as GetDataStoreResult, would lock the mutex twice;
    // CurrentTags, Title and StartTimeStr do not take it.
    taskCountStats.ConsumeTaskCountDelta(*delta, *view->vo, *this);
    msg = vo::GetTaskCountChangeResult(*view->vo);
  }
  // The charts belong to the statistics object and not to this view, so they are read once the
  // view's mutex is free.
  msg["current_progress_line_chart"] = taskCountStats.ProgressChartValue();
  msg["current_task_count_bar_chart"] = taskCountStats.TaskCountChartValue();
  return MarshalJson(Value(std::move(msg)));
}

Result<std::string> ServiceImpl::storeResultMsg(cd::DataStoreResultDeltaPtr& delta) {
  RunViewPtr view = findView(delta->Tag);
  if (!view) return NoView(delta->Tag);
  // The lock spans both the update and the message, so the JSON shows the totals as this delta
  // left them.
  std::lock_guard lock(view->mu);
  po::ConsumeStoreResultDelta(*delta, *view->vo);
  return MarshalJson(Value(vo::GetDataStoreChangeResult(*view->vo)));
}

Result<std::string> ServiceImpl::taskErrMsg(cd::TaskErrDeltaPtr& delta) {
  RunViewPtr view = findView(delta->Tag);
  if (!view) return NoView(delta->Tag);
  ValueMap msg;
  utils::errors::SpiderError err;
  {
    std::lock_guard lock(view->mu);
    // The returned flag says which of the view's two error lists the delta went to, and the
    // message carries that one alone.
    auto [navigate, spiderErr] = po::ConsumeTaskErrDelta(*delta, *view->vo);
    err = std::move(spiderErr);
    msg = navigate ? vo::GetNavigateErrChangeResult(*view->vo)
                   : vo::GetTaskErrChangeResult(*view->vo);
    // A retry also sends the run's cost time, which the message of a final error leaves out.
    if (delta->Retry) msg["cost_time"] = view->vo->CostTime;
  }
  if (!delta->Retry) {  // a retry is not an error of the run
    std::unique_lock lock(spiderErrMapLock);
    // Errors are appended in the order in which this builder handles them, and GetTaskErr returns
    // them in that order.
    spiderErrMap[delta->Tag].push_back(std::move(err));
  }
  return MarshalJson(Value(std::move(msg)));
}

Result<std::string> ServiceImpl::valueCheckMsg(cd::ValueCheckDeltaPtr& delta) {
  RunViewPtr view = findView(delta->Tag);
  if (!view) return NoView(delta->Tag);
  std::lock_guard lock(view->mu);
  po::ConsumeValueCheck(*delta, *view->vo);
  return MarshalJson(Value(vo::GetValueCheckChangeResult(*view->vo)));
}

Result<std::string> ServiceImpl::optimizeErrMsg(cd::OptimizeErrDeltaPtr& delta) {
  RunViewPtr view = findView(delta->Tag);
  if (!view) return NoView(delta->Tag);
  std::lock_guard lock(view->mu);
  po::ConsumeOptimizeErr(*delta, *view->vo);
  return MarshalJson(Value(vo::GetOptimizeErrResult(*view->vo)));
}

Result<std::string> ServiceImpl::fieldNotExistMsg(cd::TaskFieldNotExistDeltaPtr& delta) {
  RunViewPtr view = findView(delta->Tag);
  if (!view) return NoView(delta->Tag);
  std::lock_guard lock(view->mu);
  po::ConsumeFieldNotExist(*delta, *view->vo);
  return MarshalJson(Value(vo::GetFieldNotExistChangeResult(*view->vo)));
}

Result<std::string> ServiceImpl::costTimeMsg(cd::CostTimeDeltaPtr& delta) {
  // The view serves only as proof that the run is still current; the times go to costTimeStats, so
  // no view mutex is taken.
  if (!findView(delta->Tag)) return NoView(delta->Tag);
  costTimeStats.ConsumeTimeCostDelta(*delta, *this);
  return MarshalJson(Value::object({{"current_time_cost_line_chart", costTimeStats.ChartValue()}}));
}

// ---- snapshots ----

ValueMap ServiceImpl::GetCurrentRootTaskData() {
  std::vector<std::string> tags = tagWithStatus.CurrentTags();
  // Without current runs the map is empty, charts included, so a reader must cope with missing
  // keys.
  if (tags.empty()) return {};
  ValueMap out;
  out["current_progress_line_chart"] = taskCountStats.ProgressChartValue();
  out["current_task_count_bar_chart"] = taskCountStats.TaskCountChartValue();
  out["current_time_cost_line_chart"] = costTimeStats.ChartValue();
  std::vector<RunViewPtr> views;
  {
    std::shared_lock lock(taskVoMapLock);
    for (const std::string& tag : tags) {
      // A tag is current from SetTagStart but has a view only from RegisterTag on; a run between
      // the two is left out of the list.
      if (auto it = taskVoMap.find(tag); it != taskVoMap.end()) views.push_back(it->second);
    }
  }
  SortLatestFirst(views, [](const RunViewPtr& v) { return v->vo->StartTime; });
  // Starts as null and becomes an array at the first push_back, so "tasks" is null when tags are
  // current but none has a view yet.
  Value tasks = nullptr;
  // One reading of the clock serves all runs, so their cost times refer to the same moment.
  const auto now = utils::clock::Now();
  for (const RunViewPtr& view : views) {
    std::string tag;
    Value task;
    {
      std::lock_guard lock(view->mu);
      task = vo::ToValue(*view->vo);
      tag = view->vo->Tag;
      // A current run's time counts on, whether or not anything has happened lately.
      task["cost_time"] = utils::clock::FormatDuration(
          std::chrono::duration_cast<utils::clock::Duration>(now - view->vo->StartTime));
    }
    // Asked after the view's mutex is released, so the source may take locks of its own without
    // being tied to the view's. With no source set, the list is an empty array.
    task["in_flight"] = inFlightSource ? inFlightSource(tag) : Value::array();
    tasks.push_back(std::move(task));
  }
  out["tasks"] = std::move(tasks);
  return out;
}

ValueMap ServiceImpl::GetFinishedRootTaskData() {
  std::vector<std::string> tags = tagWithStatus.FinishedTags();
  if (tags.empty()) return {};
  vo::Line<int32_t> line{"已执行任务数", vo::kChartTypeBar, {}};
  auto chart = std::make_shared<vo::ChartLine<int32_t>>();
  std::vector<vo::FinishTaskResult> records;
  {
    std::shared_lock lock(finishedRecordsLock);
    for (const std::string& tag : tags) {
      auto it = finishedRecords.find(tag);
      // A tag can be listed as finished without having a record, when its view was missing or the
      // cache did not accept it; it then appears neither in the chart nor in the list.
      if (it == finishedRecords.end()) continue;
      chart->Labels.push_back(it->second.Title + " > " + it->second.StartTimeStr);
      line.Data.push_back(it->second.TaskCount);
      records.push_back(it->second);
    }
  }
  // The check works on copies after the lock is released, so it does not hold up a run that is
  // finishing.
  for (vo::FinishTaskResult& record : records) po::FinshTaskCache::CheckAttachment(record);
  chart->Series.push_back(std::move(line));
  // Only the list is sorted. The chart keeps the order of FinishedTags, so the two cannot be
  // matched by index.
  SortLatestFirst(records, [](const vo::FinishTaskResult& r) { return r.StartTime; });
  ValueMap out;
  out["finished_task_count_bar_chart"] = vo::ToValue(chart);
  out["tasks"] = vo::ListValue(records);
  return out;
}

std::shared_ptr<const std::string> ServiceImpl::CurrentSnapshotJson() {
  // The snapshot holds times that move on (the runs' cost, what is in flight): it is built again
  // at most once a second even when nothing was reported.
  constexpr auto kFreshFor = std::chrono::seconds(1);
  // Gives the cached JSON if it has the wanted version and is less than a second old, else null.
  // The result is shared, so it stays valid for its reader after the cache is replaced.
  auto cached = [&](uint64_t version) -> std::shared_ptr<const std::string> {
    std::lock_guard lock(cacheLock);
    if (currentCache && currentCache->version == version &&
        utils::clock::SteadyNow() - currentCache->built < kFreshFor) {
      return currentCache->json;
    }
    return nullptr;
  };
  if (auto json = cached(currentVersion.load())) return json;
  // Builds are serialized by a lock of their own. cacheLock is held just to look or to swap, so a
  // request that finds a usable snapshot does not wait for a build in progress.
  std::lock_guard build(currentBuildLock);
  // Another request may have built it meanwhile. The version is read before the build: a change
  // that lands during the build bumps it past this one, so the next request builds again.
  uint64_t version = currentVersion.load();
  if (auto json = cached(version)) return json;
  auto built = std::make_shared<CachedSnapshot>();
  built->version = version;
  // The age counts from before the build: one that takes 0.3 seconds can be reused for about 0.7
  // seconds more.
  built->built = utils::clock::SteadyNow();
  built->json = std::make_shared<const std::string>(MarshalJson(Value(GetCurrentRootTaskData())));
  std::lock_guard lock(cacheLock);
  // If the version went from 7 to 8 during the build, this is stored as 7; the next request asks
  // for 8, misses and builds again.
  currentCache = built;
  return built->json;
}

std::shared_ptr<const std::string> ServiceImpl::FinishedSnapshotJson() {
  auto cached = [&](uint64_t version) -> std::shared_ptr<const std::string> {
    std::shared_ptr<const CachedSnapshot> c;
    {
      std::lock_guard lock(cacheLock);
      // Only the pointer is taken under the lock, so comparing the attachments does not block
      // other readers.
      c = finishedCache;
    }
    // Unlike the current snapshot this one has no age limit: it holds until a run finishes or its
    // attachments no longer match their stamp.
    if (c && c->version == version && po::StillTheSame(c->attachments)) return c->json;
    return nullptr;
  };
  if (auto json = cached(finishedVersion.load())) return json;
  std::lock_guard build(finishedBuildLock);
  uint64_t version = finishedVersion.load();
  if (auto json = cached(version)) return json;
  auto built = std::make_shared<CachedSnapshot>();
  built->version = version;
  {
    // The folders are looked at before the attachments are checked, so a change in between
    // shows at the next request.
    std::vector<std::string> names;
    std::shared_lock lock(finishedRecordsLock);
    for (const auto& entry : finishedRecords) {
      const auto& name = entry.second.AttachFullName;
      if (name && !name->empty()) names.push_back(*name);
    }
    // The names are copied, so the lock can go before the attachments are stamped and before
    // GetFinishedRootTaskData takes it again.
    lock.unlock();
    built->attachments = po::StampAttachments(names);
  }
  built->json = std::make_shared<const std::string>(MarshalJson(Value(GetFinishedRootTaskData())));
  std::lock_guard lock(cacheLock);
  finishedCache = built;
  return built->json;
}

// ---- handlers ----

HttpHandler ServiceImpl::GetHttpHandler(const std::string& bizScene) {
  // An unknown scene gets a handler with both functions unset, so the caller must test them before
  // use. The functions set below capture this, so the handler must not be used after the service
  // is gone.
  HttpHandler handler{bizScene, nullptr};
  if (bizScene == Http_DashCurrent) {
    handler.ResultMapFunc = [this] { return std::optional<ValueMap>(GetCurrentRootTaskData()); };
    handler.ResultJsonFunc = [this] { return CurrentSnapshotJson(); };
  } else if (bizScene == Http_DashFinish) {
    handler.ResultMapFunc = [this] { return std::optional<ValueMap>(GetFinishedRootTaskData()); };
    handler.ResultJsonFunc = [this] { return FinishedSnapshotJson(); };
  }
  return handler;
}

std::shared_ptr<WebSocketHandler> ServiceImpl::GetWebSocketHandler(const std::string& bizScene) {
  // The lock covers both lookup and creation, so two first requests for a scene cannot make two
  // handlers. The handler of an unknown scene is kept as well, with empty listener functions.
  std::lock_guard lock(webSocketHandlerMapLock);
  if (auto it = webSocketHandlerMap.find(bizScene); it != webSocketHandlerMap.end())
    return it->second;
  auto handler = std::make_shared<WebSocketHandler>(bizScene, NewBoardcastListener(bizScene),
                                                    RecycleBoardcastListener(bizScene));
  webSocketHandlerMap.emplace(bizScene, handler);
  return handler;
}

ServiceImpl::ListenerFunc ServiceImpl::NewBoardcastListener(const std::string& bizScene) {
  // The table is read without a lock, which relies on its being filled in the constructor and left
  // unchanged afterwards.
  auto it = listenerFuncs.find(bizScene);
  return it == listenerFuncs.end() ? nullptr : it->second.first;
}

ServiceImpl::RecycleFunc ServiceImpl::RecycleBoardcastListener(const std::string& bizScene) {
  auto it = listenerFuncs.find(bizScene);
  return it == listenerFuncs.end() ? nullptr : it->second.second;
}

}  // namespace impl
}  // namespace trawlmate::spider_engine::task_result
