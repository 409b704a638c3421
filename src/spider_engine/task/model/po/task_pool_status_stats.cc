/*
 * Turns the events of one run into delta records and gives them to the result service. The
 * reporting methods share one path: handOver raises the counter of the record's kind, the lambda
 * passed to it builds the record and delivers it, and the callback from Done lowers the counter
 * when the service is through with it. Task counts, stops and run states share one counter, and
 * errors, retries and notices another, while the other kinds have their own. The constructor
 * registers the run's tag before any report can be made. Wait belongs after the last report and
 * Recycle after that, because reporting needs the service pointer.
 */
#include "spider_engine/task/model/po/task_pool_status_stats.h"

#include <atomic>

#include "client/metrics.h"

namespace trawlmate::spider_engine::task::model::po {

namespace cd = channel_delta;

TaskPoolStatusStats::TaskPoolStatusStats(std::string tag,
                                         std::shared_ptr<task_result::Service> service,
                                         const std::string& title, const std::string& describe)
    : Tag_(std::move(tag)), TaskResultService(std::move(service)) {
  // Reads the member Tag_, since the parameter was moved from in the initializer list.
  TaskResultService->RegisterTag(Tag_, title, describe, utils::clock::Now());
}

// Raises the count at once and returns the callback that lowers it, so the record is already
// counted before the service sees it and a Wait that starts after the report cannot miss it.
task_result::AfterFunc TaskPoolStatusStats::Done(const CounterPtr& wg) {
  wg->Add(1);
  // Counted down once, also when the result service throws instead of taking the record.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // Both captures are shared pointers, so copies of the callback work on the same flag and the
  // same counter.
  return [wg, once] {
    // exchange returns the old value: the first call gets false and counts down, a second gets
    // true and does nothing. Being atomic, it lets only one of two simultaneous calls through.
    if (!once->exchange(true)) wg->Done();
  };
}

void TaskPoolStatusStats::handOver(const CounterPtr& wg,
                                   const std::function<void(task_result::AfterFunc)>& call) {
  task_result::AfterFunc after = Done(wg);
  try {
    // Passes a copy and keeps `after` here, so the handler below can still call it.
    call(after);
  } catch (...) {
    // Without this a record the service refused would stay counted and Wait would block on it. If
    // the service did run its copy before throwing, the shared flag turns this call into a no-op.
    after();
    // The reporter still learns of the failure; only the count has been settled.
    throw;
  }
}

void TaskPoolStatusStats::TaskCountChange(const std::string& tag, int32_t countDelta,
                                          int32_t finishCountDelta) {
  // Capturing by reference works here and in the methods below because handOver runs the lambda
  // before it returns.
  handOver(taskCountWG, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveTaskCountDelta(
        cd::NewTaskCountDelta(tag, countDelta, finishCountDelta), std::move(after));
  });
}

void TaskPoolStatusStats::TaskStopped(const std::string& tag, int32_t stoppedCountDelta) {
  handOver(taskCountWG, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveTaskCountDelta(cd::NewTaskStoppedDelta(tag, stoppedCountDelta),
                                             std::move(after));
  });
}

void TaskPoolStatusStats::RunStateChange(const std::string& tag, cd::RunState state) {
  // A state change travels as a task count delta, so it is counted with those and not on a counter
  // of its own.
  handOver(taskCountWG, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveTaskCountDelta(cd::NewRunStateDelta(tag, state), std::move(after));
  });
}

void TaskPoolStatusStats::AppendTaskErr(const std::string& tag, int32_t depth, int64_t taskId,
                                        const std::string& bizId, const Error& err) {
  handOver(taskErrWG, [&](task_result::AfterFunc after) {
    // Only the message text of the error enters the record.
    TaskResultService->ReceiveTaskErrDelta(
        cd::NewTaskErrDelta(tag, depth, taskId, bizId, err.message()), std::move(after));
  });
}

void TaskPoolStatusStats::AppendTaskRetry(const std::string& tag, int32_t depth, int64_t taskId,
                                          const std::string& bizId, int retry, int retries,
                                          const Error& err) {
  handOver(taskErrWG, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveTaskErrDelta(
        cd::NewTaskRetryDelta(tag, depth, taskId, bizId, retry, retries, err.message()),
        std::move(after));
  });
}

void TaskPoolStatusStats::AppendTaskNotice(const std::string& tag, int32_t depth, int64_t taskId,
                                           const std::string& bizId, const std::string& text) {
  handOver(taskErrWG, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveTaskErrDelta(cd::NewTaskNoticeDelta(tag, depth, taskId, bizId, text),
                                           std::move(after));
  });
}

void TaskPoolStatusStats::ReceiveFieldNotExistMap(const std::string& tag, int64_t taskId,
                                                  const std::string& bizId, int32_t depth,
                                                  cd::LabelListMap m) {
  handOver(fieldNotExistWG, [&](task_result::AfterFunc after) {
    // The map is moved into the record, which is fine because handOver calls the lambda just once.
    TaskResultService->ReceiveFieldNotExistDelta(
        cd::NewTaskFieldNotExistDelta(tag, cd::TaskTag(taskId, bizId, depth), taskId, std::move(m)),
        std::move(after));
  });
}

void TaskPoolStatusStats::ReceiveValueCheckMap(const std::string& tag, int64_t taskId,
                                               const std::string& bizId, int32_t depth,
                                               cd::LabelListMap m) {
  // Counted before the hand-over, since the lambda moves the map away. The sum is over fields, not
  // types: one type with 2 fields and another with 3 give 5 hits.
  size_t hits = 0;
  for (const auto& [type, fields] : m) hits += fields.size();
  // The metric rises even when the hand-over below throws, and an empty map adds 0.
  client::metrics::Global().ValueCheckHits(taskId).Increment(static_cast<double>(hits));
  handOver(valueCheckWG, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveValueCheckDelta(
        cd::NewValueCheckDelta(tag, cd::TaskTag(taskId, bizId, depth), taskId, std::move(m)),
        std::move(after));
  });
}

void TaskPoolStatusStats::ReceiveOptimizeErrMap(const std::string& tag, int64_t taskId,
                                                const std::string& bizId, int32_t depth,
                                                cd::LabelErrMap m) {
  // Summed like the value check hits, and for the same reason before the map is moved: the number
  // of fields over all types, not the number of types.
  size_t failures = 0;
  for (const auto& [type, fields] : m) failures += fields.size();
  client::metrics::Global().OptimizerFailures(taskId).Increment(static_cast<double>(failures));
  handOver(optimizeErrWG, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveOptimizeErrDelta(
        cd::NewOptimizeErrDelta(tag, cd::TaskTag(taskId, bizId, depth), taskId, std::move(m)),
        std::move(after));
  });
}

void TaskPoolStatusStats::ReceiveStoreResult(const std::string& tag,
                                             cd::DataStoreResultPtr result) {
  handOver(storeResultWG, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveStoreResultDelta(cd::NewDataStoreResultDelta(tag, std::move(result)),
                                               std::move(after));
  });
}

void TaskPoolStatusStats::ReceiveCostTime(const std::string& tag, int32_t costSecond,
                                          utils::clock::WallTime endTime) {
  handOver(costTimeWg, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveCostTimeDelta(cd::NewCostTimeDelta(tag, costSecond, endTime),
                                            std::move(after));
  });
}

void TaskPoolStatusStats::ReceiveNewTask(int64_t taskId, const std::string& url,
                                         const std::string& bizId, const std::string& currentBizId,
                                         int32_t total, int pageType) {
  handOver(newTaskWg, [&](task_result::AfterFunc after) {
    // The builder takes pageType before total, the reverse of this method's parameters. Both are
    // integers, so a swap would compile unnoticed.
    TaskResultService->ReceiveNewTaskDelta(
        cd::NewNewTaskDelta(taskId, url, bizId, currentBizId, pageType, total), std::move(after));
  });
}

void TaskPoolStatusStats::ReceiveFinishTask(int64_t taskId, const std::string& url,
                                            const std::string& bizId,
                                            const std::string& currentBizId, int32_t costSecond,
                                            int32_t finishCount, double progress, int pageType) {
  handOver(finishTaskWg, [&](task_result::AfterFunc after) {
    // The order differs from this method's parameters: the cost comes before currentBizId, and
    // pageType, progress and finishCount follow in reverse. Numbers convert silently, so check the
    // order when changing either side.
    TaskResultService->ReceiveFinishTaskDelta(
        cd::NewFinishTaskDelta(taskId, url, bizId, costSecond, currentBizId, pageType, progress,
                               finishCount),
        std::move(after));
  });
}

void TaskPoolStatusStats::ReceiveErrorTask(int64_t taskId, const std::string& url,
                                           const std::string& bizId,
                                           const std::string& currentBizId,
                                           const std::string& errorMsg, int pageType) {
  handOver(errorTaskWg, [&](task_result::AfterFunc after) {
    TaskResultService->ReceiveErrorTaskDelta(
        cd::NewErrorTaskDelta(taskId, url, bizId, currentBizId, pageType, errorMsg),
        std::move(after));
  });
}

void TaskPoolStatusStats::Wait() {
  // The order of the counters does not matter, as all must be passed. A record reported on a
  // counter already passed is not waited for, so the reporters must have finished first. A new
  // kind of counter has to be added to this list, or Wait ignores it.
  for (const CounterPtr& wg : {taskCountWG, taskErrWG, fieldNotExistWG, valueCheckWG, storeResultWG,
                               optimizeErrWG, costTimeWg, newTaskWg, finishTaskWg, errorTaskWg}) {
    wg->Wait();
  }
}

// Gives up this object's reference only; callbacks still outstanding keep working, as they hold
// their counter and not the service.
void TaskPoolStatusStats::Recycle() { TaskResultService.reset(); }

}  // namespace trawlmate::spider_engine::task::model::po
